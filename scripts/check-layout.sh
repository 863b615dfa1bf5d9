#!/usr/bin/env bash
# Keeps the source layout honest before anything is built:
#  1. OS headers (POSIX, Windows, the display toolkit, libcurl, OpenSSL and Asio's TLS, which pulls
#     OpenSSL in) are included only under src/platform/<os>/, and the display toolkit's only by the
#     web-view host, src/platform/<os>/webview*.cpp. Everything else in src/ builds on every OS.
#  2. core, the module every other one uses, includes only its own headers: the system calls it
#     needs are its own interface (core/os.h), which the OS folders implement.
#  3. Every file a CMakeLists.txt names, and every source tests/fuzz/run.sh compiles, exists.
#  4. Names follow the one rule written in .clang-tidy (clang-tidy's identifier-naming check over
#     every source of the Linux and the Windows build, configuring either build when it has not been).
# Each offender is printed as file:line; the exit status is 1 when there is one.
#
#   bash scripts/check-layout.sh
set -euo pipefail
cd "$(dirname "$0")/.."
failed=0
offend() {
  echo "$1" >&2
  failed=1
}

# --- 1. OS headers ---------------------------------------------------------------------------------
# Matched against the lower-cased name between <> or "" (project headers always carry their folder,
# like "platform/process.h", so they never match a bare system name). <errno.h>, <time.h> and the
# other standard C headers are portable and allowed.
posix='^((unistd|fcntl|dlfcn|pthread|signal|spawn|pwd|grp|dirent|poll|netdb|termios|syslog|sched|semaphore|libgen|glob|fnmatch|wordexp|ifaddrs|utmpx?|utime|ucontext|execinfo|strings|mntent|err|sysexits)\.h$|(sys|arpa|netinet|net|linux|asm|bits|gnu)/)'
windows='^((windows|winhttp|wininet|bcrypt|ncrypt|dpapi|wincrypt|shlobj|shlobj_core|shellapi|shlwapi|winsock|winsock2|ws2tcpip|mswsock|iphlpapi|objbase|combaseapi|ole2|oleauto|winbase|winuser|winnt|windef|winerror|winternl|ntstatus|tlhelp32|psapi|dwmapi|uxtheme|commctrl|io|direct|conio|process|userenv|knownfolders|sddl|aclapi|webview2|webview2environmentoptions)\.h$|(wrl|winrt)/)'
toolkit='^(gtk|gdk|webkit2|webkit|jsc|javascriptcore|glib|gio|gobject|gmodule|libsoup|x11|xcb|cairo|pango|atk)([-/.]|$)'
libs='^(curl/|openssl/|boost/(asio|beast)/(.*/)?ssl(/|\.hpp$))'

include_re='^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*[<"]([^>"]+)[>"]'
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  text=${rest#*:}
  [[ $text =~ $include_re ]] || continue
  header=${BASH_REMATCH[2]}
  h=${header,,}
  kind=""
  if [[ $h =~ $toolkit ]]; then
    kind=toolkit
  elif [[ $h =~ $posix || $h =~ $windows || $h =~ $libs ]]; then
    kind=os
  fi
  [[ -z $kind ]] && continue
  case "$file" in
    src/platform/*/webview*.cpp) continue ;;                      # the web-view host: anything
    src/platform/*/*) [[ $kind == os ]] && continue ;;            # OS folders: not the toolkit
  esac
  if [[ $kind == toolkit ]]; then
    offend "$file:$line: includes <$header>; the display toolkit belongs to src/platform/<os>/webview*.cpp"
  else
    offend "$file:$line: includes <$header>; OS headers belong to src/platform/<os>/"
  fi
done < <(grep -rnE --include='*.cpp' --include='*.cc' --include='*.c' --include='*.h' --include='*.hpp' \
  --include='*.ipp' --include='*.inl' '^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*[<"]' src | sort -t: -k1,1 -k2,2n)

# --- 2. core includes nothing above it -----------------------------------------------------------
while IFS= read -r hit; do
  offend "${hit%%:#*}: #${hit#*#}: core uses only its own headers (its system calls: core/os.h)"
done < <(grep -rnE --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src/core |
  grep -vE ':[[:space:]]*#[[:space:]]*include[[:space:]]*"core/' | sed -E 's/^([^:]+:[0-9]+):[[:space:]]*#[[:space:]]*/\1:#/' | sort)

# --- 3. Files named by the build -----------------------------------------------------------------
# A CMakeLists.txt names a file either through a source-folder variable or as a bare name relative
# to its own folder. Globs, generated files (binary folder), generator expressions and paths built
# from other variables are not checked here.
exists_or_offend() {  # where:line, as written, resolved path
  [[ -e $3 ]] || offend "$1: names $2, which does not exist"
}
# awk prints "CMakeLists.txt:line<TAB>token<TAB>path relative to the checkout" for each name.
while IFS=$'\t' read -r where tok path; do
  exists_or_offend "$where" "$tok" "$path"
done < <(find . \( -path ./build -o -path ./.git -o -name node_modules \) -prune -o -name CMakeLists.txt -print |
  sed 's#^\./##' | sort | xargs awk '
    BEGIN {
      ext = "(c|cc|cpp|cxx|h|hh|hpp|ipp|rc|manifest|def|in|sh|py|mjs|js|html|css|json|desktop|png|ico|cmake)"
      var = "\\$\\{(CMAKE_CURRENT_SOURCE_DIR|CMAKE_CURRENT_LIST_DIR|PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)\\}[^ \t\";)]*"
      bare = "(^|[ \t(\"])[A-Za-z0-9_./+-]+\\." ext "([ \t)\"]|$)"
    }
    FNR == 1 { dir = FILENAME; sub(/\/?CMakeLists\.txt$/, "", dir); if (dir == "") dir = "." }
    {
      line = $0
      sub(/(^|[ \t])#.*$/, "", line)
      rest = line
      while (match(rest, var)) {
        tok = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        if (tok ~ /[*?]|\$</) continue
        path = tok
        if (path ~ /^\$\{CMAKE_CURRENT_(SOURCE|LIST)_DIR\}/) sub(/^\$\{[A-Z_]+\}/, dir, path)
        else sub(/^\$\{[A-Z_]+\}/, ".", path)
        if (path ~ /\$\{/) continue
        print FILENAME ":" FNR "\t" tok "\t" path
      }
      rest = line
      while (match(rest, bare)) {
        tok = substr(rest, RSTART, RLENGTH); rest = substr(rest, RSTART + RLENGTH)
        gsub(/^[ \t("]+|[ \t)"]+$/, "", tok)
        print FILENAME ":" FNR "\t" tok "\t" dir "/" tok
      }
    }')

# The fuzzer is built outside CMake from a list of its own ($root is the checkout, $here the script's
# folder).
for script in tests/fuzz/run.sh; do
  here=$(dirname "$script")
  n=0
  while IFS= read -r line || [[ -n $line ]]; do
    n=$((n + 1))
    [[ $line =~ ^[[:space:]]*# ]] && continue
    while IFS= read -r tok; do
      [[ -z $tok ]] && continue
      t=${tok//[\{\}]/}
      [[ $t == '$root/build'* ]] && continue  # the fuzzer's own output
      case "$t" in
        '$root'*) path=.${t#\$root} ;;
        *) path=$here${t#\$here} ;;
      esac
      exists_or_offend "$script:$n" "$tok" "$path"
    done < <(grep -oE '\$\{?(root|here)\}?/[A-Za-z0-9_./+-]+' <<<"$line" || true)
  done <"$script"
done

# --- 4. Names -----------------------------------------------------------------------------------
# C++ files are snake_case (the OS folders keep LLVM's Unix/ and Windows/).
while IFS= read -r f; do
  base=${f##*/}
  [[ $base =~ ^[a-z0-9_]+\.(cpp|h|hpp|ipp)$ ]] || offend "$f: C++ file names are snake_case"
done < <(git ls-files 'src/*' 'tests/*' 'bench/*' 'tools/*' | grep -E '\.(cpp|cc|h|hpp|ipp)$')
# clang-tidy 16 reads the C++23 sources; libstdc++ 12 keeps <expected> from any clang that announces
# the older concepts level, so the level is raised for the check (clang 16 has what <expected> uses).
tidy=$(command -v clang-tidy-16 || true)
if [[ -z $tidy ]]; then
  offend "clang-tidy-16 is missing: bash scripts/install-deps.sh"
else
  for preset in default windows; do
    [[ -f build/$preset/compile_commands.json ]] || cmake --preset "$preset" >/dev/null
  done
  mingw=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
  common=(--quiet --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L
          --extra-arg=-Wno-everything)
  windows=(--extra-arg=-nostdinc++ "--extra-arg=-isystem$mingw" "--extra-arg=-isystem$mingw/x86_64-w64-mingw32"
           "--extra-arg=-isystem$mingw/backward")
  ours='^(src|tests|bench|tools)/.*\.cpp$'
  sources() {  # the checkout's own sources in a build's compile database, relative paths
    python3 -c 'import json, os, sys
for e in json.load(open(sys.argv[1])):
    print(os.path.relpath(os.path.join(e["directory"], e["file"])))' "build/$1/compile_commands.json" |
      grep -E "$ours" | sort -u
  }
  linux=$(sources default)
  # The Windows build: only what the Linux build does not already compile.
  winonly=$(comm -13 <(echo "$linux") <(sources windows))
  names=$( { xargs -r -P "$(nproc)" -n 4 "$tidy" -p build/default "${common[@]}" <<<"$linux" 2>/dev/null
             xargs -r -P "$(nproc)" -n 4 "$tidy" -p build/windows "${common[@]}" "${windows[@]}" <<<"$winonly" 2>/dev/null
           } | grep -E '^[^ ].*: (error|warning): .*\[readability-identifier-naming' | sed "s#^$PWD/##" | sort -u || true)
  while IFS= read -r hit; do
    [[ -n $hit ]] && offend "$hit"
  done <<<"$names"
fi

if ((failed)); then
  echo "layout check failed" >&2
  exit 1
fi
echo "layout check passed"
