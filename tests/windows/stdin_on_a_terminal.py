#!/usr/bin/env python3
"""Runs a command with a pseudo-terminal for standard input, the rest as they are.

usage: stdin_on_a_terminal.py COMMAND [ARGS...]
"""
import os
import pty
import subprocess
import sys

master, slave = pty.openpty()
status = subprocess.run(sys.argv[1:], stdin=slave).returncode
os.close(slave)
os.close(master)
sys.exit(status)
