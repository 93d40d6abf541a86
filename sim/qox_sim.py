#!/usr/bin/python3
"""Loopback simulator for the main job: everything the driver program needs to
run against, on 127.0.0.1 only.

    qox_sim.py --build-dir BUILD --home HOME [--fps N] [--first local|remote]

- HOME/.qox is filled first: a throw-away CA with server and client
  certificates (tls/), settings.json naming them, a credentials key and the
  hub's stored login (credentials.trv) sealed with it;
- the cloud signalling server (tests/fixtures/cloud/cloud_server.py) on port 6000,
  TLS with that CA; it accepts any login, lists the remote robot and relays
  the WebRTC exchange between a user and a registered robot;
- the companion hub on 127.0.0.1:3423 (GET /api/robots: both robots, the one
  named by --first first; a driver takes the first);
- the same-machine robot endpoint on 127.0.0.1:4560 (GET /discover: the robot
  record, serialized);
- the local robot (BUILD/sim/qox_sim_robot) on 127.0.0.1:1567, speaking the
  local-network object stream: "sim-robot-1", network mode "local";
- the remote robot (BUILD/sim/qox_sim_remote_robot): "sim-remote-1", network
  mode "remote", logged in to the cloud over TLS with HOME's settings; it
  answers the WebRTC exchange, streams H.264 video, joint states and a tone,
  and writes the test pattern's corner colours to HOME/vision-expect.json.

Prints "READY" once everything listens and runs until SIGINT or SIGTERM, then
stops its children. The ports are fixed: run it in a network namespace of its
own.
"""

import argparse
import base64
import http.server
import json
import os
import secrets
import signal
import string
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")

CLOUD_PORT = 6000
HUB_PORT = 3423
DISCOVER_PORT = 4560
ROBOT_PORT = 1567
ROBOT_ID = "sim-robot-1"
REMOTE_ROBOT_ID = "sim-remote-1"
USER_EMAIL = "driver@sim.test"
# Children must say they listen within this many seconds.
START_TIMEOUT = 30
KEY_ALPHABET = string.ascii_letters + string.digits


def say(line):
    print("sim: " + line, flush=True)


def write_secret(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, 0o600)


def prepare_home(home):
    """HOME/.qox with settings, TLS material, credentials key and hub login."""
    sys.path.insert(0, os.path.join(FIXTURES, "common"))
    import make_test_ca
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    qox = os.path.join(home, ".qox")
    tls = os.path.join(qox, "tls")
    os.makedirs(qox, mode=0o700, exist_ok=True)
    paths = make_test_ca.write_material(tls, ["127.0.0.1", "localhost"], "QOX Simulator CA")

    key = "".join(secrets.choice(KEY_ALPHABET) for _ in range(32))
    write_secret(os.path.join(qox, "credentials.key"), key.encode())
    # The hub's file: IV, then AES-256-CFB of base64("email\npassword\ntime").
    login = "%s\n%s\n%d" % (USER_EMAIL, secrets.token_hex(12), int(time.time()))
    iv = secrets.token_bytes(16)
    enc = Cipher(algorithms.AES(key.encode()), modes.CFB(iv)).encryptor()
    sealed = iv + enc.update(base64.b64encode(login.encode())) + enc.finalize()
    write_secret(os.path.join(qox, "credentials.trv"), sealed)

    settings = {
        "cloud_address": "127.0.0.1",
        "cloud_port": CLOUD_PORT,
        "tls_ca_file": paths["ca.pem"],
        "tls_cert_file": paths["client.pem"],
        "tls_key_file": paths["client.key"],
        "credentials_key_file": "credentials.key",
        "hub_download_url": "http://127.0.0.1:%d/" % HUB_PORT,
        # Both WebRTC ends run here; ICE gathers on loopback only.
        "ice_local_addresses": ["127.0.0.1"],
    }
    with open(os.path.join(qox, "settings.json"), "w") as f:
        json.dump(settings, f, indent=2)
    return tls


def robot_record(pb):
    robot = pb.Robot(robot_id=ROBOT_ID, make="QOX", model="Loopback simulator", name="Sim Robot")
    robot.robot_config.input_modalities.extend(["motor", "speech", "emotion", "voice", "control"])
    robot.robot_config.output_modalities.extend(["vision", "proprioception"])
    robot.robot_state.available = True
    robot.robot_state.NetworkMode = "local"
    robot.robot_state.IP = "127.0.0.1"
    return robot


def remote_robot_record(pb):
    robot = pb.Robot(robot_id=REMOTE_ROBOT_ID, make="QOX", model="Cloud simulator", name="Sim Remote Robot")
    robot.robot_config.input_modalities.extend(["motor", "speech", "emotion", "voice", "control"])
    robot.robot_config.output_modalities.extend(["vision", "proprioception", "audition"])
    robot.robot_state.available = True
    robot.robot_state.NetworkMode = "remote"
    return robot


def serve(port, routes):
    """A loopback HTTP server answering GET for the given paths."""

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            route = routes.get(self.path)
            status, ctype, body = (200,) + route if route else (404, "text/plain", b"not found\n")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt, *a):
            say("http %d: %s" % (port, fmt % a))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_child(args, prefix, env=None):
    """Starts a child whose lines are copied to our output once it is ready."""
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        line = child.stdout.readline()
        if not line:
            break
        if line.startswith("READY"):
            def copy():
                for rest in child.stdout:
                    print(prefix + rest.rstrip("\n"), flush=True)
            threading.Thread(target=copy, daemon=True).start()
            return child
        print(prefix + line.rstrip("\n"), flush=True)
    child.kill()
    child.wait()
    raise RuntimeError("%s did not start" % args[0])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", required=True)
    p.add_argument("--home", required=True)
    p.add_argument("--fps", type=int, default=5)
    p.add_argument("--first", choices=["local", "remote"], default="local",
                   help="which robot the hub lists first")
    args = p.parse_args()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    schema_dir = os.path.join(args.build_dir, "py_schema")
    sys.path.insert(0, schema_dir)
    import qox_client_sdk_pb2
    import qox_robot_pb2
    from google.protobuf import json_format

    tls = prepare_home(args.home)
    robot = robot_record(qox_robot_pb2)
    remote = remote_robot_record(qox_robot_pb2)
    hub_list = qox_client_sdk_pb2.GetRobotsProtoReply()
    hub_list.robots.extend([robot, remote] if args.first == "local" else [remote, robot])
    script = os.path.join(args.home, "cloud-script.json")
    with open(script, "w") as f:
        json.dump({"robots": [json_format.MessageToDict(remote, preserving_proto_field_name=True)]}, f)
    hub_json = json.dumps(json_format.MessageToDict(hub_list, preserving_proto_field_name=True)).encode()

    children = []
    servers = []
    try:
        children.append(start_child(
            ["/usr/bin/python3", "-B", os.path.join(FIXTURES, "cloud", "cloud_server.py"), "--schema-dir", schema_dir,
             "--tls-dir", tls, "--port", str(CLOUD_PORT), "--script", script,
             "--record", os.path.join(args.home, "cloud-record.jsonl")], "sim cloud: "))
        children.append(start_child(
            [os.path.join(args.build_dir, "sim", "qox_sim_remote_robot"), "--robot-id", REMOTE_ROBOT_ID,
             "--expect", os.path.join(args.home, "vision-expect.json")], "",
            # H.264 keeps up with 25 frames a second on a loaded machine.
            env=dict(os.environ, HOME=args.home, CODEC="H264")))
        children.append(start_child(
            [os.path.join(args.build_dir, "sim", "qox_sim_robot"), "--port", str(ROBOT_PORT),
             "--robot-id", ROBOT_ID, "--fps", str(args.fps)], ""))
        servers.append(serve(HUB_PORT, {"/api/robots": ("application/json", hub_json)}))
        servers.append(serve(DISCOVER_PORT, {"/discover": ("application/octet-stream", robot.SerializeToString())}))
        say("cloud on 127.0.0.1:%d, hub on :%d, robot endpoint on :%d, robot %s on :%d, remote robot %s; "
            "the hub lists the %s robot first"
            % (CLOUD_PORT, HUB_PORT, DISCOVER_PORT, ROBOT_ID, ROBOT_PORT, REMOTE_ROBOT_ID, args.first))
        print("READY", flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        say("stopping")
        for s in servers:
            s.shutdown()
        # Robots first, so they leave the cloud rather than lose it.
        for c in reversed(children):
            c.terminate()
        for c in children:
            try:
                c.wait(timeout=10)
            except subprocess.TimeoutExpired:
                c.kill()
                c.wait()


if __name__ == "__main__":
    main()
