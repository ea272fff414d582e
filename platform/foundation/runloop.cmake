# Threads with labels, run loops, and socket stream pairs with delegate events.
kestrel_library(kestrel_foundation_runloop
  SOURCES Thread.cpp RunLoop.cpp Stream.cpp
  DEPS kestrel_foundation kestrel_asio)
