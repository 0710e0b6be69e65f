#!/usr/bin/env bash
# Checks that every C++ source of the project is laid out as .clang-format says, with Debian's
# clang-format-14 (a different version formats differently). Lists the files that differ and fails;
# with --diff it also shows how each one differs. Nothing is rewritten.
set -euo pipefail
cd "$(dirname "$0")/.."

show_diff=false
case "${1:-}" in
  --diff) show_diff=true ;;
  "") ;;
  *) echo "usage: $0 [--diff]" >&2; exit 2 ;;
esac

format=clang-format-14
command -v "$format" >/dev/null || { echo "$format is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

differ=()
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  if ! "$format" --dry-run --Werror "$file" 2>/dev/null; then
    differ+=("${file#./}")
  fi
done < <(find . \( -path ./.git -o -path './build*' -o -path ./tests/fuzz/corpus \) -prune -o \
              -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ ${#differ[@]} -eq 0 ]; then
  echo "format: all $checked C++ files as .clang-format says"
  exit 0
fi
echo "format: ${#differ[@]} of $checked C++ files differ from .clang-format:"
for file in "${differ[@]}"; do
  echo "  $file"
  if $show_diff; then
    "$format" "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - | sed 's/^/    /' || true
  fi
done
echo "To format one: $format -i FILE"
exit 1
