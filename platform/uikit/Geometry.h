// Points and rectangles in the user interface's coordinate space (CGFloat is a double here).
#pragma once

namespace kestrel::uikit {

struct CGPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CGPoint&) const = default;
};

struct CGSize {
  double width = 0;
  double height = 0;
  bool operator==(const CGSize&) const = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
  bool operator==(const CGRect&) const = default;
};

inline CGRect makeRect(double x, double y, double width, double height) {
  return CGRect{{x, y}, {width, height}};
}

}  // namespace kestrel::uikit
