#ifndef KESTROVE_COCOA_COMPAT_H
#define KESTROVE_COCOA_COMPAT_H

// What the class needs that the two Foundations spell differently. On macOS the class is
// compiled with automatic reference counting and CoreGraphics supplies CGSize; GNUstep Base
// has neither, so there the class releases by hand and CGSize is declared here with the
// layout Apple gives it (two doubles).

#import <Foundation/Foundation.h>

#if defined(__APPLE__)
#include <CoreGraphics/CGGeometry.h>
#else
typedef struct CGSize {
    double width;
    double height;
} CGSize;
static inline CGSize CGSizeMake(double width, double height) {
    CGSize size = {width, height};
    return size;
}
#endif

#if __has_feature(objc_arc)
#define KESTROVE_SUPER_DEALLOC()
#else
#define KESTROVE_SUPER_DEALLOC() [super dealloc]
#endif

#endif
