# The README's commands for building against the installed package with
# pkg-config when the prefix has a blank in it, run as they stand by the test
# install.spaces.readme. Keep the two the same.
# shellcheck shell=bash
export PKG_CONFIG_PATH="/opt/my trelm/lib/pkgconfig"
flags=$(pkg-config --cflags --libs Trelm6Concurrent)
libdir=$(pkg-config --variable=libdir Trelm6Concurrent)
eval "g++ -std=c++20 main.cpp $flags -Wl,-rpath,$libdir -o myapp"
./myapp
