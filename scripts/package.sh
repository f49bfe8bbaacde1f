#!/usr/bin/env bash
# Builds the Debian package of the production flavour and checks it:
#   build-production/packages/orvane-autouploader_<version>_<arch>.deb         (stripped)
#   build-production/packages/orvane-autouploader-dbgsym_<version>_<arch>.deb  (its debug symbols)
# The executable is compiled with Debian's hardening flags (scripts/build.sh production); its
# runtime dependencies come from dpkg-shlibdeps. lintian, desktop-file-validate, appstreamcli and
# hardening-check must report no errors, or the script fails.
#   scripts/package.sh [--no-checks]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
checks=true
[ "${1:-}" = "--no-checks" ] && checks=false

scripts/setup.sh
scripts/build.sh production zor_auto_uploader

package=orvane-autouploader
app_id=com.zadivezodadodor.app
build="$root/build-production"
work="$build/debian-work"
out="$build/packages"
main="$work/debian/$package"
dbgsym="$work/debian/.dbgsym/$package-dbgsym"

# One version everywhere: the build's, the application's own, the newest changelog entry's and
# the newest AppStream release's.
version="$(dpkg-parsechangelog -l packaging/debian/changelog -SVersion)"
built="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
reported="$(sed -n 's/^ *\.version = "\([^"]*\)",$/\1/p' src/config/app_config.cpp)"
released="$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "packaging/$app_id.metainfo.xml" | head -n1)"
if [ "${version%-*}" != "$built" ] || [ "$reported" != "$built" ] || [ "$released" != "$built" ]; then
  echo "package: versions differ: build $built, application $reported, changelog $version," \
    "metainfo $released" >&2
  exit 1
fi

echo "package: staging…"
umask 022
rm -rf "$work" "$out"
mkdir -p "$work/debian" "$out"
cp packaging/debian/control packaging/debian/changelog "$work/debian/"
# File dates in the package are the release's date, so the same sources give the same package.
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l packaging/debian/changelog -STimestamp)"
export SOURCE_DATE_EPOCH

DESTDIR="$main" cmake --install "$build" --prefix /usr >/dev/null
doc="$main/usr/share/doc/$package"
install -d "$doc"
install -m 0644 packaging/debian/copyright "$doc/copyright"
gzip -9n -c packaging/debian/changelog >"$doc/changelog.Debian.gz"
gzip -9n "$main/usr/share/man/man1/zor_auto_uploader.1"
install -D -m 0644 packaging/debian/lintian-overrides "$main/usr/share/lintian/overrides/$package"

# Debug symbols go apart, under the executable's build id where debuggers look for them.
binary="$main/usr/bin/zor_auto_uploader"
build_id="$(readelf -n "$binary" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')"
if [ -z "$build_id" ]; then
  echo "package: the executable has no build id" >&2
  exit 1
fi
debug_file="$dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
install -d "$(dirname "$debug_file")"
objcopy --only-keep-debug --compress-debug-sections "$binary" "$debug_file"
chmod 0644 "$debug_file"
strip --remove-section=.comment --remove-section=.note "$binary"
objcopy --add-gnu-debuglink="$debug_file" "$binary"
install -d "$dbgsym/usr/share/doc"
ln -s "$package" "$dbgsym/usr/share/doc/$package-dbgsym"
install -d "$main/DEBIAN" "$dbgsym/DEBIAN"

(
  cd "$work"
  dpkg-shlibdeps -T"debian/$package.substvars" "debian/$package/usr/bin/zor_auto_uploader"
  dpkg-gencontrol -p"$package" -P"debian/$package" -T"debian/$package.substvars"
  # The symbols package, made the way Debian's tools make it.
  dpkg-gencontrol -p"$package" -P"$dbgsym" -T"debian/$package.substvars" \
    -DPackage="$package-dbgsym" -DSection=debug -DPriority=optional \
    "-DDepends=$package (= \${binary:Version})" "-DDescription=debug symbols for $package" \
    -DAuto-Built-Package=debug-symbols -DBuild-Ids="$build_id" \
    -UPre-Depends -URecommends -USuggests -UEnhances -UProvides -UConflicts -UBreaks \
    -UReplaces -UHomepage -UBuilt-Using
)
for tree in "$main" "$dbgsym"; do
  (cd "$tree" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$tree/DEBIAN/md5sums"
done
arch="$(dpkg --print-architecture)"
deb="$out/${package}_${version}_${arch}.deb"
ddeb="$out/${package}-dbgsym_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$main" "$deb" >/dev/null
dpkg-deb --root-owner-group -Zxz --build "$dbgsym" "$ddeb" >/dev/null

if $checks; then
  echo "package: checking…"
  failed=0
  desktop-file-validate "$main/usr/share/applications/$app_id.desktop" || failed=1
  appstreamcli validate --no-net --pedantic "$main/usr/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" ||
    { cat "$work/appstream.log"; failed=1; }
  # Control-flow protection is compiled in, but the system's own start files (Scrt1.o, crti.o,
  # crtn.o) carry no IBT/SHSTK marking on Debian 12, so no executable linked there can show it.
  hardening-check --nocfprotection "$binary" || failed=1
  # Errors fail the package; warnings are shown.
  lintian --fail-on error --tag-display-limit 0 "$deb" "$ddeb" || failed=1
  if ((failed)); then
    echo "package: checks failed" >&2
    exit 1
  fi
fi
echo "package: $deb"
echo "package: $ddeb"
