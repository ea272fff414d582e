# The media client's launch subscriber and the engine settings it fills in.
kestrel_library(kestrel_rtc_launch
  SOURCES LaunchSubscriber.cpp
  DEPS kestrel_rtc_audio kestrel_host_app)
