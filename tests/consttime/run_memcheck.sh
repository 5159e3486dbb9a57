#!/bin/sh
# Runs the constant-time check program under memcheck: run_memcheck.sh PROGRAM.
# Exits 77 (skipped) without valgrind or without the program (no valgrind
# headers at build time); otherwise fails on any memcheck report or a wrong
# result.
if [ -z "$1" ]; then
  echo "skipped: valgrind/memcheck.h was missing when the tree was configured"
  exit 77
fi
if ! command -v valgrind >/dev/null 2>&1; then
  echo "skipped: valgrind is not installed"
  exit 77
fi
exec valgrind --tool=memcheck --error-exitcode=3 --track-origins=yes --leak-check=no \
  --read-inline-info=yes "$1"
