#!/usr/bin/env bash
# Installs, on Debian 12, whatever of the build and test dependencies is missing.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  qt6-base-dev qt6-declarative-dev qt6-webengine-dev qt6-svg-dev qt6-tools-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qttest qml6-module-qtwebengine
  libboost-dev nlohmann-json3-dev libqrencode-dev libturbojpeg0-dev libjpeg62-turbo-dev libcairo2-dev libpango1.0-dev libyuv-dev libicu-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  libxcb-render0-dev libxcb-res0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-util-dev libxcb-image0-dev
  libxcb-render-util0-dev libxcb-shape0-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-x
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber dbus-daemon dbus-x11
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox xdotool x11-utils x11-xserver-utils imagemagick fonts-dejavu-core fontconfig
  procps psmisc python3 ffmpeg xcompmgr
  chromium xdg-desktop-portal dbus-bin pipewire-v4l2 gstreamer1.0-plugins-base-apps
  at-spi2-core libatspi2.0-dev orca tint2 waybar
  clang-14 libclang-rt-14-dev
  lintian desktop-file-utils appstream librsvg2-bin bubblewrap python3-seccomp
  python3-dbus python3-gi qt6-base-private-dev qt6-wayland sway swaybg xdg-desktop-portal foot dpkg-dev fuse3
  meson ninja-build libwayland-dev wayland-protocols libinih-dev libsystemd-dev libdrm-dev libgbm-dev
  gnome-shell xdg-desktop-portal-gnome xdg-desktop-portal-gtk libgl1-mesa-dri python3-gi gir1.2-atspi-2.0
  kwin-wayland xdg-desktop-portal-kde qtwayland5 plasma-workspace qml-module-org-kde-kirigami2
  qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-org-kde-pipewire
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
  echo "deps: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# The Wayland test fixture builds the screen-cast portal's wlroots backend from Debian's own source
# package (tests/support/portal-wlr.sh); `apt-get source` needs the source lists of the same suites.
sources=/etc/apt/sources.list.d/quillory-deb-src.sources
if [[ ! -e $sources ]] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' '' 'Types: deb-src' \
    'URIs: http://deb.debian.org/debian-security' 'Suites: bookworm-security' 'Components: main' \
    'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $SUDO tee "$sources" >/dev/null
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
fi
