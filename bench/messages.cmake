# Value messages through the classes: encoding and decoding a SetStateMessage of n items.
tethra_add_benchmark(hostlink_message_bench hostlink_message_bench.cpp LIBS tethra)
