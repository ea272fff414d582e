# Timer sources on dispatch queues and the wall clock, each with a manual stand-in for tests.
kestrel_library(kestrel_dispatch_timer
  SOURCES Timer.cpp Clock.cpp ManualTimer.cpp
  DEPS kestrel_dispatch kestrel_foundation kestrel_asio)
