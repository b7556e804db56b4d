tethra_add_benchmark(uart_bench uart_bench.cpp LIBS tethra PkgConfig::LOG4CPLUS util)
