# The README's commands for building against the installed package with
# pkg-config, run as they stand by the test install.readme. Keep the two the
# same.
# shellcheck shell=bash disable=SC2046 # split on purpose, as the README does
export PKG_CONFIG_PATH=/opt/trelm/lib/pkgconfig
g++ -std=c++20 main.cpp $(pkg-config --cflags --libs Trelm6Concurrent) \
    -Wl,-rpath,"$(pkg-config --variable=libdir Trelm6Concurrent)" -o myapp
./myapp
