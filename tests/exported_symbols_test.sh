#!/usr/bin/env bash
# The shared library exports the public classes and the two version symbols under plain C
# names, and nothing of its workings.
set -euo pipefail
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{print $3}')
demangled=$(printf '%s\n' "$symbols" | c++filt)
status=0

for name in KestroveVersionString KestroveVersionNumber; do
  grep -qx "$name" <<<"$symbols" || { echo "not exported unmangled: $name"; status=1; }
done
for public in 'Kestrove::Writer::' 'Kestrove::WriterImpl::' 'Kestrove::FrameEncoder::' 'Kestrove::GifBitmap::' 'Kestrove::MMCQ::' \
              'Kestrove::FloydSteinbergDithering::' 'Kestrove::FindBoundingBoxOfChangedPixels(' \
              'Kestrove::IsLineOfPixelsIdentical(' 'Kestrove::IsHorzLineOfPixelsIdentical(' \
              'Kestrove::IsVertLineOfPixelsIdentical('; do
  grep -qF "$public" <<<"$demangled" || { echo "not exported: $public"; status=1; }
done
for private in MMCQImpl ImplOf ColorArray VBoxes ColorMapWrapper FatalAssertionFailed ConvertFrame \
               DiffuseInRowGroups DiffusionPath; do
  if grep -q "$private" <<<"$demangled"; then
    echo "exported but private: $private"; status=1
  fi
done
exit $status
