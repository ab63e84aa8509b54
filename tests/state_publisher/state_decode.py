#!/usr/bin/python3
"""Decodes one TVK.State.State from standard input with python3-protobuf over the .proto files of the
given folder and prints it in text format. Exits 1 when the bytes do not parse, or when encoding the
parsed message again does not give the same bytes."""
import importlib
import os
import subprocess
import sys
import tempfile

from google.protobuf import text_format


def main():
    proto_dir = sys.argv[1]
    data = sys.stdin.buffer.read()
    protos = []
    for root, _, files in os.walk(proto_dir):
        protos += [os.path.relpath(os.path.join(root, f), proto_dir) for f in files if f.endswith(".proto")]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["protoc", "-I", proto_dir, "--python_out", out] + sorted(protos), check=True)
        sys.path.insert(0, out)
        state_pb2 = importlib.import_module("state_pb2")
        message = state_pb2.State()
        try:
            message.ParseFromString(data)
        except Exception as error:  # the library's DecodeError
            print("does not parse: %s" % error)
            return 1
        if message.SerializeToString() != data:
            print("encodes to other bytes: %s" % message.SerializeToString().hex(" "))
            return 1
        sys.stdout.write(text_format.MessageToString(message))
    return 0


if __name__ == "__main__":
    sys.exit(main())
