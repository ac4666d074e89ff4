#!/usr/bin/env bash
# The configure-time checks of the microcode images (cmake/Microcode.cmake) on a
# table of small image files, and the choice of images for the target system.
# Usage: microcode_check_test.sh <cmake> <source dir>
set -uo pipefail
cmake=$1
source_dir=$2
script=$source_dir/cmake/Microcode.cmake
work=$(mktemp -d /tmp/tnmcXXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }

# image <file> <count field> <page>...: the count, one record per page (its
# word address and 128 bytes) and the 2 x N + 1 trailing bytes.
image() {
  local file=$1 count=$2 page
  shift 2
  {
    le16 "$count"
    for page in "$@"; do
      le16 $((page * 64))
      head -c 128 /dev/zero | tr '\0' '\125'
    done
    head -c $((2 * count + 1)) /dev/zero
  } >"$file"
}

# pages <count> <last>: count rising pages from 0, 24-127, 146-<last>.
pages() {
  local n=$1 last=$2 p out=(0)
  for p in $(seq 24 127) $(seq 146 "$last"); do
    [ ${#out[@]} -ge "$n" ] && break
    out+=("$p")
  done
  echo "${out[@]}"
}

# expect <case> <0 pass | 1 fail> <text the output must hold> <cmake -D...>...
expect() {
  local name=$1 want=$2 text=$3 output rc
  shift 3
  output=$("$cmake" "$@" -P "$script" 2>&1)
  rc=$?
  if { [ "$want" = 0 ] && [ $rc -ne 0 ]; } || { [ "$want" = 1 ] && [ $rc -eq 0 ]; }; then
    echo "FAIL $name: exit status $rc"; echo "$output"; failures=$((failures + 1)); return
  fi
  # The messages are wrapped at any blank: compare with blanks folded.
  if [ -n "$text" ] && ! tr -s ' \n' '  ' <<<"$output" | grep -qF -- "$text"; then
    echo "FAIL $name: no \"$text\" in:"; echo "$output"; failures=$((failures + 1)); return
  fi
  if [ "$want" = 0 ] && [ -z "$text" ] && grep -q "Warning" <<<"$output"; then
    echo "FAIL $name: unexpected warning:"; echo "$output"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

image "$work/v3_full.dat" 308 $(pages 308 369)
image "$work/v5_full.dat" 304 $(pages 304 369)
image "$work/v1_full.dat" 330 $(pages 330 379)
image "$work/v1_page379.dat" 3 0 24 379
image "$work/v3_page370.dat" 3 0 24 370
image "$work/v1_page380.dat" 3 0 24 380
image "$work/page128.dat" 3 0 24 128
image "$work/page145.dat" 3 0 24 145
image "$work/page1.dat" 3 0 1 24
image "$work/page23.dat" 3 0 23 24
image "$work/no_records.dat" 0
image "$work/short_count.dat" 3 0 24
image "$work/falling.dat" 3 0 30 24
printf '\x05' >"$work/one_byte.dat"

check() { expect "$1" "$2" "$3" -DMODE=check -DVARIANT="$4" -DIN="$work/$5"; }
#     case                            result message                                                variant file
check "full 308-record image"            0 ""                                                         3 v3_full.dat
check "full 304-record image"            0 ""                                                         5 v5_full.dat
check "full 330-record image"            0 ""                                                         1 v1_full.dat
check "page 379 in the 1 Mbit/s image"   0 "holds 3 records, fipcod6_1 has 330"                       1 v1_page379.dat
check "wrong count is only a warning"    0 "holds 308 records, fipcod6_5 has 304"                     5 v3_full.dat
check "page 370 beyond 31.25 kbit/s"     1 "record 2 writes page 370, outside the pages of fipcod6_3" 3 v3_page370.dat
check "page 380 beyond 1 Mbit/s"         1 "record 2 writes page 380"                                 1 v1_page380.dat
check "page 128: network configuration"  1 "record 2 writes page 128"                                 3 page128.dat
check "page 145"                         1 "record 2 writes page 145"                                 5 page145.dat
check "page 1: self test scratch page"   1 "record 1 writes page 1"                                   3 page1.dat
check "page 23"                          1 "record 1 writes page 23"                                  3 page23.dat
check "zero records"                     1 "no_records.dat holds no record"                           3 no_records.dat
check "count beyond the file"            1 "its 3 records need 392"                                   3 short_count.dat
check "addresses not rising"             1 "record 2 has word address 1536 (not a rising page start)" 3 falling.dat
check "no record count"                  1 "one_byte.dat has no record count"                         3 one_byte.dat
check "missing file"                     1 "absent.dat not found"                                     3 absent.dat

# A directory of images: every file is checked, a missing one named.
mkdir -p "$work/dir"
cp "$work/v1_full.dat" "$work/dir/fipcod6_1.dat"
cp "$work/v3_full.dat" "$work/dir/fipcod6_3.dat"
expect "directory without fipcod6_5.dat" 1 "dir/fipcod6_5.dat not found" -DMODE=check-dir -DDIR="$work/dir"
cp "$work/v5_full.dat" "$work/dir/fipcod6_5.dat"
expect "directory of three good images" 0 "" -DMODE=check-dir -DDIR="$work/dir"

# The choice of images.
choose() { expect "$1" "$2" "$3" -DMODE=choose "${@:4}"; }
choose "Linux: stand-ins by default"   0 "Microcode: stand-in images compiled in"
choose "QNX without a choice stops"    1 "a QNX build drives a real board" -DCMAKE_SYSTEM_NAME=QNX
choose "QNX with stand-ins asked for"  0 "Microcode: stand-in images compiled in" -DCMAKE_SYSTEM_NAME=QNX -DTARNOVA_FIPCODE_STANDIN=ON
choose "QNX reading files at run time" 0 "reads /home/fipcode6/fipcod6_1.dat" -DCMAKE_SYSTEM_NAME=QNX -DTARNOVA_FIPCODE_FILES=ON
choose "QNX with the maker's images"   0 "the maker's images from $work/dir compiled in" -DCMAKE_SYSTEM_NAME=QNX -DTARNOVA_FIPCODE_DIR="$work/dir"
mkdir -p "$work/bad"; cp "$work/dir/fipcod6_1.dat" "$work/bad/"; cp "$work/v3_page370.dat" "$work/bad/fipcod6_3.dat"; cp "$work/dir/fipcod6_5.dat" "$work/bad/"
choose "QNX, a directory with a bad image" 1 "fipcod6_3.dat record 2 writes page 370" -DCMAKE_SYSTEM_NAME=QNX -DTARNOVA_FIPCODE_DIR="$work/bad"
choose "two choices at once"           1 "give only one of" -DTARNOVA_FIPCODE_FILES=ON -DTARNOVA_FIPCODE_STANDIN=ON

# The whole configure step stops on a directory that misses an image, naming it.
rm "$work/dir/fipcod6_5.dat"
output=$("$cmake" -S "$source_dir" -B "$work/build" -G Ninja -DTARNOVA_TESTS=OFF -DTARNOVA_BENCH=OFF \
           -DTARNOVA_FIPCODE_DIR="$work/dir" 2>&1)
if [ $? -ne 0 ] && grep -q "dir/fipcod6_5.dat not found" <<<"$output" && grep -q "Configuring incomplete" <<<"$output"; then
  echo "ok   configure stops on a missing image"
else
  echo "FAIL configure with a missing image:"; echo "$output"; failures=$((failures + 1))
fi

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
