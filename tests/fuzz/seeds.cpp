// Writes the fuzzer's seed corpus: well-formed replies (stored and compressed), refusals and a
// few broken frames, one file each, into the directory given as the first argument.
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

void put32(std::string& w, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) w.push_back(static_cast<char>(v >> s));
}
void putStr(std::string& w, const std::string& s) {
  w.push_back(static_cast<char>(s.size() >> 8));
  w.push_back(static_cast<char>(s.size()));
  w += s;
}

struct Rec {
  std::int32_t id;
  std::string ip;
  std::int32_t port;
  std::string name;
  std::int8_t state;
};

std::string body(const std::string& msg, const std::vector<Rec>& recs, const std::string& sid) {
  std::string w;
  putStr(w, msg);
  putStr(w, "vc");
  put32(w, static_cast<std::uint32_t>(recs.size()));
  for (const auto& r : recs) {
    put32(w, static_cast<std::uint32_t>(r.id));
    putStr(w, r.ip);
    put32(w, static_cast<std::uint32_t>(r.port));
    putStr(w, r.name);
    w.push_back(static_cast<char>(r.state));
  }
  putStr(w, sid);
  return w;
}

std::string frame(std::uint8_t flag, const std::string& payload) {
  std::string f;
  put32(f, static_cast<std::uint32_t>(1 + payload.size()));
  f.push_back(static_cast<char>(flag));
  return f + payload;
}

std::string action(std::int32_t id, const std::string& b) {
  std::string p;
  put32(p, static_cast<std::uint32_t>(id));
  return p + b;
}

std::string deflated(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string z(n, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 9);
  z.resize(n);
  return z;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  std::vector<Rec> two = {{7, "127.0.0.1", 30101, "Velmor", 1}, {-5, "::1", 30102, "Дурнаск", 2}};
  std::string ok = body("ok", two, "sess-1");
  std::vector<std::string> seeds = {
      frame(0, action(101, ok)),
      frame(1, deflated(action(101, ok))),
      frame(0, action(101, body("  неверный пароль \n", {}, ""))),
      frame(0, action(101, body("", {}, "s"))),
      frame(2, action(102, ok)),
      frame(0, action(101, ok)) + "trailing",
      ok,
      std::string("\x00\x00\x00\x01\x00", 5),
      std::string("\xff\xff\xff\xff\x00", 5),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream f(dir + "/seed-" + std::to_string(i), std::ios::binary);
    f << seeds[i];
    if (!f) return 1;
  }
  return 0;
}
