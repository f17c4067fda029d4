#!/usr/bin/env bash
# Builds stand-ins for the managed Java runtime archive and the NeoForge installer:
#   OUTDIR/<archive name>                    a gzip tar whose bundle holds a `java` script that
#                                            answers -version like Temurin 25.0.3+9 and runs
#                                            `-jar FILE ARGS` as a shell script
#   OUTDIR/neoforge-26.1.2.76-installer.jar  a script that creates the loader's version and
#                                            library folders for --install-client DIR
# The bytes do not depend on the time of the build.
set -euo pipefail
out="$1"
archive="$2"   # archive file name
layout="$3"    # "mac" (Contents/Home/bin/java) or "linux" (bin/java)
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [[ "$layout" == mac ]]; then bin="jdk-25.0.3+9/Contents/Home/bin"; else bin="jdk-25.0.3+9/bin"; fi
mkdir -p "$work/$bin"
cat > "$work/$bin/java" <<'JAVA'
#!/bin/sh
if [ "$1" = "-version" ]; then
  echo 'openjdk version "25.0.3" 2026-04-21 LTS' >&2
  echo 'OpenJDK Runtime Environment Temurin-25.0.3+9 (build 25.0.3+9-LTS)' >&2
  echo 'OpenJDK 64-Bit Server VM Temurin-25.0.3+9 (build 25.0.3+9-LTS, mixed mode)' >&2
  exit 0
fi
if [ "$1" = "-jar" ]; then
  jar="$2"
  shift 2
  exec /bin/sh "$jar" "$@"
fi
echo "fake java: unsupported arguments: $*" >&2
exit 2
JAVA
chmod 0755 "$work/$bin/java"
tar --sort=name --mtime='@0' --owner=0 --group=0 --numeric-owner -C "$work" -cf - jdk-25.0.3+9 \
  | gzip -n -9 > "$out/$archive"
cat > "$out/neoforge-26.1.2.76-installer.jar" <<'INSTALLER'
#!/bin/sh
# Stand-in for the NeoForge installer: --install-client DIR
if [ "$1" != "--install-client" ] || [ -z "$2" ]; then
  echo "unexpected installer arguments: $*"
  exit 3
fi
dir="$2"
mkdir -p "$dir/versions/neoforge-26.1.2.76" "$dir/libraries/net/neoforged/neoforge/26.1.2.76"
printf '{"id":"neoforge-26.1.2.76","inheritsFrom":"26.1.2"}\n' > "$dir/versions/neoforge-26.1.2.76/neoforge-26.1.2.76.json"
echo "NeoForge client installed into $dir"
INSTALLER
