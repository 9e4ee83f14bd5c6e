# Sourced by the other scripts: installs the system packages the build needs from Debian's archive,
# through apt-get, when they are missing.

apt_updated=0

apt_install() {
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "apt-get is not available: install $* by hand" >&2
        return 1
    fi
    if [ "$apt_updated" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -q || return 1
        apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@"
}

# SLEEF, the grid evaluator's elementary functions (headers and the shared library).
ravelin_need_sleef() {
    local multiarch
    multiarch=$(gcc -print-multiarch 2>/dev/null || true)
    if [ -f /usr/include/sleef.h ] || [ -f /usr/local/include/sleef.h ] \
        || { [ -n "$multiarch" ] && [ -f "/usr/include/$multiarch/sleef.h" ]; }; then
        return 0
    fi
    echo "Installing SLEEF (libsleef-dev)"
    apt_install libsleef-dev || { echo "FAILED: cannot install SLEEF (libsleef-dev)" >&2; return 1; }
}
