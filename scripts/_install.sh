# Sourced by scripts/test and scripts/demo (from the project folder): picks the Python to run with
# and installs orvane into it when the sources changed since the last install.
#
#   PYTHON        interpreter to use (default python3). If it runs inside a virtual environment
#                 that environment is used; otherwise a project venv is made with it.
#   ORVANE_VENV   folder of the project venv (default .venv, or .venv-X.Y when PYTHON is set)
#
# After sourcing: $PY is the interpreter; call `orvane_install EXTRAS` (e.g. "test").

orvane_python() {
  local base=${PYTHON:-python3}
  if ! command -v "$base" >/dev/null 2>&1; then
    echo "error: $base not found; install Python 3.9 or newer, or set PYTHON" >&2
    exit 1
  fi
  if "$base" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)' 2>/dev/null; then
    PY=$(command -v "$base")
    return
  fi
  local venv=${ORVANE_VENV:-}
  if [ -z "$venv" ]; then
    venv=.venv
    [ -z "${PYTHON:-}" ] || venv=.venv-$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  fi
  if [ ! -x "$venv/bin/python" ]; then
    echo "creating virtual environment $venv with $("$base" --version 2>&1)" >&2
    if ! "$base" -m venv "$venv"; then
      rm -rf "$venv"
      echo "error: '$base -m venv' failed; on Debian/Ubuntu install python3-venv" >&2
      exit 1
    fi
  fi
  PY=$venv/bin/python
}

# Content key of everything an install is made of.
orvane_source_key() {
  {
    printf '%s\n' "$1" "$("$PY" -c 'import sys; print(sys.prefix, sys.version)')"
    find pyproject.toml CMakeLists.txt README.md src python -type f \
      ! -name '*.so' ! -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum
  } | sha256sum | cut -c1-32
}

orvane_install() {
  local extras=$1 key stamp prefix
  key=$(orvane_source_key "$extras")
  prefix=$("$PY" -c 'import sys; print(sys.prefix)')
  stamp="$prefix/.orvane-install"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ] &&
     "$PY" -c 'import importlib.metadata as m; m.version("orvane")' 2>/dev/null; then
    return
  fi
  rm -f "$stamp"
  local pip=("$PY" -m pip --disable-pip-version-check)
  # Build tools go into the environment itself and the build folder persists per environment,
  # so a rebuild only compiles what changed.
  local build_requires
  build_requires=$(sed -n 's/^requires = \[\(.*\)\]$/\1/p' pyproject.toml | tr -d '",')
  # shellcheck disable=SC2086
  "${pip[@]}" install --quiet $build_requires "cmake>=3.18" ninja
  local tag
  tag=$(echo "$prefix" | sha256sum | cut -c1-8)
  "${pip[@]}" install --quiet --no-build-isolation --no-deps \
    --config-settings="build-dir=build/{wheel_tag}-$tag" .
  # then its dependencies, by name now that it is installed (their own builds stay isolated)
  "${pip[@]}" install --quiet "orvane[$extras]"
  echo "$key" > "$stamp"
}

orvane_python
