"""A scripted HTTP server on 127.0.0.1 for the upgrade tests.

Serves the files below ROOT/<variant> (the variant is "" at start; GET /_switch/<name> changes
it) with ETag, Last-Modified, conditional answers (304), ranged answers (206), optional Basic
authentication, an optional 405 for HEAD and an optional Cache-Control header. Every request is
appended to LOG as one line: METHOD PATH auth=<none|ok|bad> inm=<...> ims=<...> range=<...>;
GET /_mark/<text> appends "MARK <text>". Prints the port on the first line of standard output.
"""
import argparse, base64, email.utils, hashlib, http.server, os, sys, threading

p = argparse.ArgumentParser()
p.add_argument("root")
p.add_argument("log")
p.add_argument("--auth", default="")            # user:password that requests must carry
p.add_argument("--head405", action="store_true")
p.add_argument("--cache-control", default="")
args = p.parse_args()

state = {"variant": ""}
lock = threading.Lock()

def log(line):
    with lock:
        with open(args.log, "a") as f:
            f.write(line + "\n")

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def auth_state(self):
        got = self.headers.get("Authorization")
        if got is None:
            return "none"
        want = "Basic " + base64.b64encode(args.auth.encode()).decode()
        return "ok" if got == want else "bad"

    def answer(self, code, headers=(), body=b""):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        path = self.path.split("?", 1)[0]
        auth = self.auth_state()
        if path.startswith("/_mark/"):
            log("MARK " + path[len("/_mark/"):])
            return self.answer(200)
        if path.startswith("/_switch/"):
            state["variant"] = path[len("/_switch/"):]
            return self.answer(200)
        log("%s %s auth=%s inm=%s ims=%s range=%s" % (self.command, path, auth,
            self.headers.get("If-None-Match", ""), self.headers.get("If-Modified-Since", ""),
            self.headers.get("Range", "")))
        if args.auth and auth != "ok":
            return self.answer(401, [("WWW-Authenticate", 'Basic realm="test"')])
        if self.command == "HEAD" and args.head405:
            return self.answer(405, [("Allow", "GET")])
        full = os.path.normpath(os.path.join(args.root, state["variant"], path.lstrip("/")))
        if not full.startswith(os.path.normpath(args.root)) or not os.path.isfile(full):
            return self.answer(404)
        with open(full, "rb") as f:
            data = f.read()
        etag = '"%s"' % hashlib.sha256(data).hexdigest()[:16]
        mtime = os.stat(full).st_mtime
        headers = [("ETag", etag), ("Last-Modified", email.utils.formatdate(mtime, usegmt=True))]
        if args.cache_control:
            headers.append(("Cache-Control", args.cache_control))
        inm = self.headers.get("If-None-Match")
        if inm is not None and inm == etag:
            return self.answer(304, headers)
        rng = self.headers.get("Range")
        if rng == "bytes=0-0" and data:
            headers.append(("Content-Range", "bytes 0-0/%d" % len(data)))
            return self.answer(206, headers, data[:1])
        self.answer(200, headers, data)

    do_GET = handle_any
    do_HEAD = handle_any

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
