#!/usr/bin/env python3
"""A webhook receiver on loopback for the demo: takes one chat message and shows it as a person
would read it in the channel. Prints its port on the first line."""
import http.server
import json
import re
import sys


def render(text):
    # Slack's link markup <target|label> reads as "label (target)"; entities as their characters.
    text = re.sub(r"<([^|>]+)\|([^>]+)>", r"\2 (\1)", text)
    return text.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
        out = sys.stdout
        try:
            msg = json.loads(body)
        except ValueError as error:
            out.write(f"(the message is not valid JSON: {error})\n{body!r}\n")
        else:
            out.write(f"--- #crashes ------------------------------------------------------\n")
            out.write(f"{msg.get('icon_emoji', '')} {msg.get('username', '')}\n")
            out.write(render(msg.get("text", "")) + "\n")
            for attachment in msg.get("attachments", []):
                for field in attachment.get("fields", []):
                    out.write(f"  {field.get('title')}: {field.get('value')}\n")
            out.write("--------------------------------------------------------------------\n")
        out.flush()
        self.server.done = True

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.done = False
server.timeout = 60
print(server.server_address[1], flush=True)
while not server.done:
    server.handle_request()
