# The framework's application side: subscriber manager, application-delegate base, provider
# protocol, host factory and its delegate, dependency provider, bridge, update component, linking.
kestrel_library(kestrel_host_app
  SOURCES URL.cpp SubscriberManager.cpp HostFactory.cpp UpdateComponent.cpp LinkingHandler.cpp
  DEPS kestrel_foundation kestrel_uikit kestrel_host_modules)
