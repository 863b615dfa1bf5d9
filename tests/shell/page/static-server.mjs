// Stand-in for the launcher's loopback asset server while testing the page on its own: the page at "/",
// the files of src/shell/page/assets under "/assets/", 404 for everything else. Like the real one it listens
// on 127.0.0.1 with a port picked by the system and prints its URL as the first line of its output.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const pageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../src/shell/page');
const assetsDir = path.join(pageDir, 'assets');

const TYPES = {
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// The page as the launcher serves it: the style sheet and the script that index.html links from its
// own folder are put inline (the build does the same when it embeds the page).
function servedPage() {
  const lines = fs.readFileSync(path.join(pageDir, 'index.html'), 'utf8').split('\n');
  return lines.map((line) => {
    let m = /^<link rel="stylesheet" href="([A-Za-z0-9_.-]+)">$/.exec(line);
    if (m) return '<style>\n' + fs.readFileSync(path.join(pageDir, m[1]), 'utf8') + '</style>';
    m = /^<script src="([A-Za-z0-9_.-]+)"><\/script>$/.exec(line);
    if (m) return '<script>\n' + fs.readFileSync(path.join(pageDir, m[1]), 'utf8') + '</script>';
    return line;
  }).join('\n');
}

function notFound(res) {
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('404 page not found\n');
}

const server = http.createServer((req, res) => {
  const { pathname } = new URL(req.url, 'http://127.0.0.1');
  if (pathname === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(servedPage());
    return;
  }
  if (pathname.startsWith('/assets/')) {
    const rel = decodeURIComponent(pathname.slice('/assets/'.length));
    const file = path.resolve(assetsDir, rel);
    if (!file.startsWith(assetsDir + path.sep)) return notFound(res);
    let data;
    try { data = fs.readFileSync(file); } catch { return notFound(res); }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(data);
    return;
  }
  notFound(res);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}/\n`);
});

// The test run owns this process: leave when told to or when the parent goes away.
for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
