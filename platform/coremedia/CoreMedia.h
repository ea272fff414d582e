// CoreMedia stand-in: media time, pixel buffers and sample buffers.
#pragma once

#include "platform/coremedia/CMTime.h"
#include "platform/coremedia/PixelBuffer.h"
#include "platform/coremedia/SampleBuffer.h"
