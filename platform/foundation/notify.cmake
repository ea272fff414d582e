# The Darwin notification centre over AF_UNIX datagram sockets in the device root.
kestrel_library(kestrel_foundation_notify
  SOURCES DarwinNotificationCenter.cpp
  DEPS kestrel_foundation kestrel_foundation_bundle Threads::Threads)
