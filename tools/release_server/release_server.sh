#!/usr/bin/env bash
# Test and demo release server: a generated client release served by nginx over
# HTTPS on 127.0.0.1, with a certificate from a throw-away test CA.
#
#   release_server.sh pki DIR
#       Test CA (DIR/ca.pem) and a server certificate for 127.0.0.1 and localhost.
#   release_server.sh release WWWROOT RELEASE_ID [--omit SECTION/NAME]... [--add SECTION/NAME=FILE]...
#                     [--bulk COUNT TOTAL_MIB] [--no-defaults]
#       Writes a release under WWWROOT: the files of all four sections, the manifest,
#       the descriptor at downloads/current-release.json and api/v1/releases/current.
#   release_server.sh start DIR WWWROOT
#       Starts nginx (certificates from DIR, made by `pki` when missing) on a free
#       loopback port; prints the port and writes it to DIR/port. The pid is DIR/nginx.pid.
#       A file whose name starts with "slow-" is sent at 4 KiB/s (a download that stays
#       under way while a test acts on it).
#   release_server.sh stop DIR
set -euo pipefail

die() { echo "release_server: $*" >&2; exit 1; }

cmd_pki() {
  local dir="$1"
  mkdir -p "$dir"
  [[ -f "$dir/server.pem" && -f "$dir/ca.pem" ]] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Marrowdale Test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

sha() { sha256sum "$1" | cut -d' ' -f1; }
fsize() { stat -c %s "$1"; }

# Deterministic content for a default file: the same name gives the same bytes in
# every release, so an unchanged file is not downloaded again.
default_content() { # default_content NAME SIZE_KIB
  local name="$1" kib="$2" i
  {
    for ((i = 0; i < kib; i++)); do
      printf '%s block %04d %0990d\n' "$name" "$i" 0 | head -c 1024
    done
  }
}

cmd_release() {
  local root="$1" id="$2"; shift 2
  local -a omit=() add=()
  local bulk_count=0 bulk_mib=0 defaults=1
  while (($#)); do
    case "$1" in
      --omit) omit+=("$2"); shift 2 ;;
      --add) add+=("$2"); shift 2 ;;
      --bulk) bulk_count="$2"; bulk_mib="$3"; shift 3 ;;
      --no-defaults) defaults=0; shift ;;
      *) die "unknown release option $1" ;;
    esac
  done
  local rel="downloads/releases/$id"
  local files="$root/$rel/client-files"
  mkdir -p "$root/downloads" "$root/api/v1/releases" "$files"/{mods,resourcepacks,shaderpacks,tools}

  local -a entries=()
  if ((defaults)); then
    entries+=("mods/alpha-mod-1.0.jar:8" "mods/beta mod [1.2].jar:12" "mods/gamma-mod-2.1.jar:4"
              "resourcepacks/ModernArch v2.8.2 [26.1] [128x].zip:16" "shaderpacks/BSL_v10.1.3.zip:6"
              "tools/marrowdale-helper:script")
  fi
  local manifest="$root/$rel/client-sync-manifest.tsv.new"
  : > "$manifest"
  emit() { # emit SECTION NAME FILE
    printf '%s\t%s\t%s\tsha256:%s\t%s\n' "$1" "$2" "$(fsize "$3")" "$(sha "$3")" \
      "$rel/client-files/$1/$2" >> "$manifest"
  }
  local e key kib skip o
  for e in "${entries[@]}"; do
    key="${e%:*}"; kib="${e##*:}"
    skip=0
    for o in "${omit[@]+"${omit[@]}"}"; do [[ "$o" == "$key" ]] && skip=1; done
    ((skip)) && continue
    local target="$files/$key"
    if [[ "$kib" == script ]]; then
      printf '#!/bin/sh\necho "marrowdale helper"\n' > "$target"
    else
      default_content "${key##*/}" "$kib" > "$target"
    fi
    emit "${key%%/*}" "${key#*/}" "$target"
  done
  local spec src
  for spec in "${add[@]+"${add[@]}"}"; do
    key="${spec%%=*}"; src="${spec#*=}"
    cp "$src" "$files/$key"
    emit "${key%%/*}" "${key#*/}" "$files/$key"
  done
  if ((bulk_count > 0)); then
    # Many files: a few processes for all of them, not a few for each (a release of
    # thousands of files is made in seconds). A file already there with its size is kept.
    local each=$(( bulk_mib * 1024 * 1024 / bulk_count )) n name size path
    local -a names=() present=() missing=()
    local -A sizes=()
    for ((n = 1; n <= bulk_count; n++)); do
      printf -v name 'bulk-%04d.jar' "$n"
      names+=("$name")
      [[ -f "$files/mods/$name" ]] && present+=("$name")
    done
    if ((${#present[@]})); then
      while read -r size path; do
        sizes["$path"]=$size
      done < <(cd "$files/mods" && printf '%s\0' "${present[@]}" | xargs -0 stat -c '%s %n' --)
    fi
    for name in "${names[@]}"; do
      [[ "${sizes[$name]-}" == "$each" ]] || missing+=("$name")
    done
    if ((${#missing[@]} == bulk_count && each > 0 && bulk_count <= 9999)); then
      # All of them new: one stream of noise cut into bulk-0001.jar, bulk-0002.jar, ...
      head -c $((each * bulk_count)) /dev/urandom |
        split -b "$each" -a 4 --numeric-suffixes=1 --additional-suffix=.jar - "$files/mods/bulk-"
    else
      for name in "${missing[@]+"${missing[@]}"}"; do
        head -c "$each" /dev/urandom > "$files/mods/$name"
      done
    fi
    local hex listed=0
    while read -r hex name; do
      printf '%s\t%s\t%s\tsha256:%s\t%s\n' mods "$name" "$each" "$hex" "$rel/client-files/mods/$name"
      listed=$((listed + 1))
    done < <(cd "$files/mods" && printf '%s\0' "${names[@]}" | xargs -0 sha256sum --) >> "$manifest"
    ((listed == bulk_count)) || die "hashed $listed of $bulk_count bulk files"
  fi
  mv "$manifest" "$root/$rel/client-sync-manifest.tsv"

  printf 'client archive of %s\n' "$id" > "$root/$rel/client.zip"
  printf 'modpack of %s\n' "$id" > "$root/$rel/modpack.mrpack"
  local now
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  cat > "$root/downloads/current-release.json" <<JSON
{"release_id":"$id","created_at":"$now","activated_at":"$now","status":"active","minecraft_version":"26.1.2","loader_version":"26.1.2.76","server_key":"marrowdale-test","manifest_url":"$rel/client-sync-manifest.tsv","client_zip_url":"$rel/client.zip","client_zip_sha256":"$(sha "$root/$rel/client.zip")","mrpack_url":"$rel/modpack.mrpack","mrpack_sha256":"$(sha "$root/$rel/modpack.mrpack")","notes":"generated test release"}
JSON
  cp "$root/downloads/current-release.json" "$root/api/v1/releases/current"
}

write_conf() { # write_conf DIR WWWROOT PORT
  local dir="$1" www="$2" port="$3" user=""
  if [[ $(id -u) -eq 0 ]]; then user="user $(id -un) $(id -gn);"; fi
  mkdir -p "$dir/temp"
  cat > "$dir/nginx.conf" <<CONF
$user
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  server {
    listen 127.0.0.1:$port ssl http2;
    server_name 127.0.0.1 localhost;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $www;
    location / { try_files \$uri =404; }
    location ~ "/slow-[^/]*\$" { limit_rate 4k; }
  }
}
CONF
}

cmd_start() {
  local dir www
  mkdir -p "$1"
  dir="$(cd "$1" && pwd)"; www="$(cd "$2" && pwd)"
  cmd_pki "$dir"
  command -v nginx >/dev/null || die "nginx is not installed"
  local attempt port
  for ((attempt = 0; attempt < 40; attempt++)); do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    write_conf "$dir" "$www" "$port"
    rm -f "$dir/nginx.pid"
    if nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" 2>>"$dir/start.log"; then
      local i
      for ((i = 0; i < 100; i++)); do
        [[ -s "$dir/nginx.pid" ]] && break
        sleep 0.05
      done
      echo "$port" > "$dir/port"
      echo "$port"
      return 0
    fi
  done
  die "nginx did not start (see $dir/error.log)"
}

# Whether a process still runs. nginx's master is a daemon: once it has ended it may stay
# a zombie until init gets round to reaping it, and such a one has nothing left to stop.
still_running() {
  local pid="$1" stat
  kill -0 "$pid" 2>/dev/null || return 1
  if [[ -r "/proc/$pid/stat" ]] && read -r stat < "/proc/$pid/stat" 2>/dev/null; then
    stat="${stat##*) }"
    [[ "${stat%% *}" != Z ]]
    return
  fi
  return 0
}

cmd_stop() {
  local dir="$1" pid i
  [[ -s "$dir/nginx.pid" ]] || return 0
  pid=$(cat "$dir/nginx.pid")
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    still_running "$pid" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case "${1:-}" in
  pki) cmd_pki "$2" ;;
  release) shift; cmd_release "$@" ;;
  start) cmd_start "$2" "$3" ;;
  stop) cmd_stop "$2" ;;
  *) die "usage: release_server.sh pki|release|start|stop ..." ;;
esac
