#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over our sources under src/, with the release tree's
# compile commands (scripts/build.sh release makes them and the generated headers). Prints the
# findings and fails on any.
# Usage: scripts/tidy.sh [--all | --since REV | FILE...]
#   (nothing)    the files changed by the commits of the last MARLIT_TIDY_HOURS hours (default 4,
#                a session and more) before HEAD's commit time; all of src/ when .clang-tidy or
#                this script changed there, or when the history does not reach back that far
#   --all        every source file under src/
#   --since REV  the files changed since REV
# A changed header brings its own .cpp, or else a source file that includes it.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=build/release
jobs=2

if [[ ! -f $tree/compile_commands.json ]]; then
  echo "tidy: no $tree/compile_commands.json; run scripts/build.sh release first" >&2
  exit 2
fi

mapfile -t sources < <(git ls-files 'src/*.cpp')

# A source file that includes the header $1, its own .cpp first, else one that includes it directly
# or through our other headers (headers are included as "folder/name.h", named from src/).
source_for() {
  local -a level=("$1") next users
  local h f
  if [[ -f ${1%.h}.cpp ]]; then
    echo "${1%.h}.cpp"
    return
  fi
  for _ in 1 2 3 4; do
    next=()
    for h in "${level[@]}"; do
      mapfile -t users < <(grep -rlF --include='*.cpp' --include='*.h' "#include \"${h#src/}\"" src |
        sort)
      for f in "${users[@]}"; do
        if [[ $f == *.cpp ]]; then
          echo "$f"
          return
        fi
        next+=("$f")
      done
    done
    if ((${#next[@]} == 0)); then return; fi
    level=("${next[@]}")
  done
}

# Fills `files` with what changed since $1; leaves it empty when the checks themselves changed.
changed_since() {
  local base=$1 f user
  local -a changed
  local -A picked=()
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- src .clang-tidy \
    scripts/tidy.sh)
  if printf '%s\n' "${changed[@]}" | grep -qxE '\.clang-tidy|scripts/tidy\.sh'; then
    echo "tidy: the checks changed since $(git rev-parse --short "$base"): all of src/"
    return
  fi
  for f in "${changed[@]}"; do
    case $f in
      *.cpp) picked[$f]=1 ;;
      *.h)
        user=$(source_for "$f")
        if [[ -n $user ]]; then picked[$user]=1; fi
        ;;
    esac
  done
  files=("${!picked[@]}")
  echo "tidy: ${#files[@]} file(s) changed since $(git rev-parse --short "$base")"
  if ((${#files[@]} == 0)); then exit 0; fi
}

files=()
case ${1:-} in
  --all) ;;
  --since) changed_since "$2" ;;
  "")
    hours=${MARLIT_TIDY_HOURS:-4}
    base=$(git rev-list -1 --before="@$(($(git log -1 --format=%ct HEAD) - hours * 3600))" HEAD)
    if [[ -n $base ]]; then
      changed_since "$base"
    else
      echo "tidy: the history does not reach back ${hours} h: all of src/"
    fi
    ;;
  *) files=("$@") ;;
esac
if ((${#files[@]} == 0)); then files=("${sources[@]}"); fi

# run-clang-tidy takes regular expressions over the compile commands' absolute paths.
patterns=()
for f in "${files[@]}"; do patterns+=("^$(realpath "$f" | sed 's/[].[^$*+?(){}|\\]/\\&/g')\$"); done
# Each file's command line, clang's count of suppressed warnings and the colours (run-clang-tidy
# asks for them) are noise in a log.
start=$SECONDS
status=0
run-clang-tidy -p "$tree" -j "$jobs" -quiet "${patterns[@]}" 2>&1 |
  sed -e 's/\x1b\[[0-9;]*m//g' -e '/^clang-tidy\(-[0-9]*\)\? /d' \
    -e '/^[0-9]* warnings\? generated\.$/d' || status=$?
echo "tidy: ${#files[@]} file(s) in $((SECONDS - start)) s, $( ((status == 0)) && echo clean || echo findings)"
exit "$status"
