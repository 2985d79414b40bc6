#!/bin/sh
# Runs protoc (the first argument) with the remaining arguments, leaving out
# its warnings about unused imports: the schema files keep the imports their
# peers' copies have. Every other message and the exit status pass through.
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out" | grep -v -E '^[^ ]+\.proto:[0-9]+:[0-9]+: warning: Import .* is unused\.$' | grep -v '^$' >&2
exit $status
