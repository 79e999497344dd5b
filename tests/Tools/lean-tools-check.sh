#!/usr/bin/env bash
# Checks that the disk tools and the helper carry nothing of the application:
# the helper loads exactly the libraries of helper-needed.txt; no tool loads
# or imports the application's libraries (the keychain's libsecret and GLib,
# the key's libfido2, libcurl, Qt, libudev, X11); no tool carries the
# application's texts (those in the texts file, one a line, and a few words
# only application code uses); the tools that neither attach nor read an
# image load neither libsystemd nor libplist; and, in a build with symbols,
# no tool holds a function of the application's code. Run on the build's
# libexec folder by the tests, and on the installed one by the package test.
#
#   tests/Tools/lean-tools-check.sh <libexec folder> [texts file]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
texts=${2:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
problem() {
  echo "lean-tools-check: $*" >&2
  fail=1
}

# A sanitizer build adds its runtimes to every program; nothing else differs.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -Ev '^lib(a|ub|l|t)san\.so' | sort; }

helper=$dir/kavri-diskimage-helper
grep -v '^#' "$here/helper-needed.txt" | sed '/^$/d' | sort >"$scratch/expected"
needed "$helper" >"$scratch/actual"
if ! cmp -s "$scratch/expected" "$scratch/actual"; then
  problem "the helper loads other libraries than helper-needed.txt (< expected, > loaded):"
  diff "$scratch/expected" "$scratch/actual" | grep '^[<>]' >&2 || true
fi

appLibraries='^lib(secret-|gio-|gobject-|glib-|gmodule-|fido2|curl|Qt6|udev|X|xcb|icu)'
appImports='^(secret_|g_|fido_|curl_|EVP_DigestVerify|EVP_PKEY_verify|ECDSA_)'
# Words only the application's code says (the tools' own texts never do).
printf '%s\n' decoy manifest keychain 'recovery phrase' >"$scratch/texts"
[[ -z $texts ]] || grep -v '^$' "$texts" >>"$scratch/texts"
# Function names of the application's code, for a build that keeps them.
appCode='kavri::(UpdateManifest|UpdateVersion|Keychain|DecoyVault|HeaderJSON|HeaderStore|HeaderMirror|KeyHierarchy|VaultCrypto|BIP39|SettingsStore)'

# The guard beside them is the application's own program, not a tool.
for name in kavri-diskimage-helper hdiutil diskutil fsck_apfs tmutil qlmanage; do
  program=$dir/$name
  [[ -x $program ]] || { problem "$program is missing"; continue; }
  loaded=$(needed "$program")
  imports=$appImports code=$appCode
  # The helper talks to no bus either: the disk service is the tools' part.
  if [[ $program == "$helper" ]]; then
    imports="${appImports%)}|sd_bus_)" code="${appCode%)}|SdBus|UdisksClient)"
  fi
  if bad=$(grep -E "$appLibraries" <<<"$loaded"); then
    problem "$name loads the application's libraries: $(tr '\n' ' ' <<<"$bad")"
  fi
  if bad=$(nm -D --undefined-only "$program" | awk '{print $2}' | sed 's/@.*//' | grep -E "$imports"); then
    problem "$name imports $(wc -l <<<"$bad") of the application's functions, e.g. $(head -3 <<<"$bad" | tr '\n' ' ')"
  fi
  # The texts a stripped program still holds, as the installed one does.
  strip -o "$scratch/stripped" "$program"
  strings -n 4 "$scratch/stripped" >"$scratch/strings"
  if bad=$(grep -iF -f "$scratch/texts" "$scratch/strings"); then
    problem "$name holds the application's texts: $(head -3 <<<"$bad" | tr '\n' ' ')"
  fi
  if symbols=$(nm -C "$program" 2>/dev/null) && bad=$(grep -E "$code" <<<"$symbols"); then
    problem "$name holds the application's code: $(head -3 <<<"$bad" | awk '{$1=$2=""; print}' | tr '\n' ' ')"
  fi
  case $name in
    tmutil | qlmanage)
      if bad=$(grep -E '^lib(systemd|plist)' <<<"$loaded"); then
        problem "$name attaches and reads no image, yet loads $(tr '\n' ' ' <<<"$bad")"
      fi
      ;;
  esac
done
((fail == 0)) && echo "lean-tools-check: the helper loads $(wc -l <"$scratch/actual") libraries, as pinned; no tool in $dir carries the application's libraries, functions or texts"
exit "$fail"
