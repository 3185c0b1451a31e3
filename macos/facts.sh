# Sourced by the scripts of this folder: the facts of macos/facts, and the tools they name.
#
#   mac_fact NAME       prints the value of NAME, or fails naming what is missing
#   mac_llvm TOOL       prints the path of the llvm tool TOOL (llvm-nm, ...), or fails
#   mac_exports ARCH    prints the folder of the deployment target's export lists for ARCH

mac_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mac_fact() {
  local value
  value=$(sed -n "s/^$1=//p" "$mac_dir/facts")
  if [ -z "$value" ]; then
    echo "macos/facts has no $1" >&2
    return 1
  fi
  printf '%s\n' "$value"
}

mac_llvm() {
  local version
  version=$(mac_fact LLVM_VERSION) || return 1
  command -v "$1-$version" || command -v "$1" || {
    echo "$1 not found (install llvm-$version)" >&2
    return 1
  }
}

mac_exports() {
  local target
  target=$(mac_fact DEPLOYMENT_TARGET) || return 1
  printf '%s\n' "$mac_dir/exports/$target/$1"
}
