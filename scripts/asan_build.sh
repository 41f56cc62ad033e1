# Sourced by test.sh --sanitize and fuzz.sh: the one AddressSanitizer and
# UndefinedBehaviorSanitizer build (clang, with libFuzzer's coverage), which
# serves both the sanitizer suite and the fuzz targets, so the tree is
# compiled once for the two.
asan_build=build-asan
asan_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
            -DZV_SANITIZE=ON -DZV_FUZZ=ON -DZV_BENCH=OFF)
