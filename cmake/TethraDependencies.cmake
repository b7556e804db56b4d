# Every outside library of the build, found once, here. The imported targets are visible in
# every folder below: PkgConfig::LOG4CPLUS, PkgConfig::FUSE3, Threads::Threads,
# OpenSSL::Crypto. GoogleTest and Google Benchmark are found where the tests and the
# benchmarks are added (cmake/TethraTesting.cmake, bench/).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET GLOBAL log4cplus)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET GLOBAL fuse3)
find_package(OpenSSL 3.0 REQUIRED)
