# Serial queues and the main queue.
kestrel_library(kestrel_dispatch SOURCES Queue.cpp DEPS kestrel_foundation kestrel_asio)
