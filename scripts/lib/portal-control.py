#!/usr/bin/env python3
"""Asks the bundled server's control port, for the shell scripts that run the
Windows program against it (scripts/wine-*-test.sh):

    portal-control.py online             the accounts online, one a line
    portal-control.py count <endpoint>   how many requests reached it (login, logout, ...)
    portal-control.py reset              forget every session and request
    portal-control.py scenario <name>    answer as the named scenario from now on

The server is ROZ_TEST_SERVER_ADDR:ROZ_TEST_SERVER_PORT, its control token
ROZ_TEST_SERVER_TOKEN (scripts/windows-test.sh sets all three). Only the
standard library; nothing leaves loopback.
"""
import json
import os
import sys
import urllib.request


def ask(method, path, body=None):
    addr, port = os.environ["ROZ_TEST_SERVER_ADDR"], os.environ["ROZ_TEST_SERVER_PORT"]
    if not addr.startswith("127."):
        sys.exit(f"not a loopback address: {addr}")
    req = urllib.request.Request(f"http://{addr}:{port}{path}", method=method,
                                 data=json.dumps(body or {}).encode() if method == "POST" else None,
                                 headers={"X-Control-Token": os.environ["ROZ_TEST_SERVER_TOKEN"],
                                          "Content-Type": "application/json"})
    # No proxy from the environment: the server is on loopback.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as r:
        return json.load(r)


def main():
    cmd = sys.argv[1:]
    if cmd == ["online"]:
        for s in ask("GET", "/__control/state")["online"]:
            print(s.get("account", ""))
    elif len(cmd) == 2 and cmd[0] == "count":
        print(sum(1 for e in ask("GET", "/__control/log") if e.get("endpoint") == cmd[1]))
    elif cmd == ["reset"]:
        ask("POST", "/__control/reset")
    elif len(cmd) == 2 and cmd[0] == "scenario":
        ask("POST", "/__control/scenario", {"merge": True, "name": cmd[1]})
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
