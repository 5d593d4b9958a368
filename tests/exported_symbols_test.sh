#!/usr/bin/env bash
# The shared library exports the public classes and the two version symbols under plain C
# names, and nothing of its workings.
set -euo pipefail
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{print $3}')
demangled=$(printf '%s\n' "$symbols" | c++filt)
status=0

# The C interface: every function its header declares, under its plain name.
header=$(dirname "$0")/../include/Kestrove/kestrove.h
c_functions=$(grep -o 'kestrove_[a-z_]*(' "$header" | tr -d '(' | sort -u | grep -vx 'kestrove_settings_init')
[ -n "$c_functions" ] || { echo "no functions found in $header"; status=1; }
for name in KestroveVersionString KestroveVersionNumber $c_functions; do
  grep -qx "$name" <<<"$symbols" || { echo "not exported unmangled: $name"; status=1; }
done
# kestrove_settings_init is the header's own inline function, not the library's.
if grep -qx kestrove_settings_init <<<"$symbols"; then echo "exported but inline: kestrove_settings_init"; status=1; fi
for public in 'Kestrove::Writer::' 'Kestrove::WriterImpl::' 'Kestrove::FrameEncoder::' 'Kestrove::GifBitmap::' 'Kestrove::MMCQ::' \
              'Kestrove::FloydSteinbergDithering::' 'Kestrove::FindBoundingBoxOfChangedPixels(' \
              'Kestrove::IsLineOfPixelsIdentical(' 'Kestrove::IsHorzLineOfPixelsIdentical(' \
              'Kestrove::IsVertLineOfPixelsIdentical('; do
  grep -qF "$public" <<<"$demangled" || { echo "not exported: $public"; status=1; }
done
for private in MMCQImpl ImplOf ColorArray VBoxes ColorMapWrapper FatalAssertionFailed ConvertFrame \
               DiffuseInRowGroups DiffusionPath PaletteReuse SummarizeChanges; do
  if grep -q "$private" <<<"$demangled"; then
    echo "exported but private: $private"; status=1
  fi
done
exit $status
