#!/bin/sh
# The layers of the code run one way; a file that includes against them is
# named. Run by ctest from the source tree.
cd "$(dirname "$0")/.." || exit 2
status=0
# FOLDER PATTERN...: no file under FOLDER includes a header matching PATTERN.
never() {
  folder=$1
  shift
  for pattern in "$@"; do
    if grep -rnE "#include [\"<]($pattern)" "$folder" --include='*.h' --include='*.cpp'; then
      echo "$folder must not include $pattern" >&2
      status=1
    fi
  done
}
never bridge/mqtt 'http/' 'sparkplug/' 'standby/'
never bridge/http 'mqtt/' 'sparkplug/' 'broker/' 'standby/'
never bridge/sparkplug 'mqtt/' 'http/' 'standby/'
never bridge/standby 'mqtt/' 'http/' 'sparkplug/'
never bridge/broker 'mqtt/' 'http/' 'sparkplug/' 'standby/' 'core/'
never bridge/config 'mqtt/' 'http/' 'standby/' 'core/'
never bridge/standby 'core/plant\.h'
for core in bridge/core/*.h bridge/core/*.cpp; do
  if grep -nE '#include ["<](mqtt/|http/|sparkplug/|standby/|broker/|mosquitto|http_parser|openssl/)' "$core"; then
    echo "$core (the plant core) must name no face" >&2
    status=1
  fi
done
# Two libraries each behind one file: the request parser, and TLS.
only() {
  file=$1
  pattern=$2
  for f in $(grep -rlE "#include [\"<]($pattern)" bridge --include='*.h' --include='*.cpp'); do
    [ "$f" = "$file" ] && continue
    echo "$f: only $file includes $pattern" >&2
    status=1
  done
}
only bridge/http/request.cpp 'http_parser\.h'
only bridge/http/tls.cpp 'openssl/ssl\.h'
for below in link protocol platform session sim cli; do
  never "$below" 'Q[A-Za-z]+|qt' 'mqtt/' 'http/' 'sparkplug/' 'standby/' 'broker/' 'core/'
done
exit $status
