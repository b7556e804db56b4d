tethra_add_benchmark(transport_bench transport_bench.cpp LIBS tethra PkgConfig::LOG4CPLUS)
