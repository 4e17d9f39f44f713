// skin_shadow.h - the eight-piece drop shadow that every shadowed window of the program paints
// from the skin image "Ranvik_shadow".
#pragma once

#include "bkskin.h"

// One piece of the shadow: a source rectangle of the image stretched into a destination.
struct CShadowPiece {
  RECT rcSrc;
  RECT rcDst;
};
constexpr int SHADOW_PIECES = 8;

// The pieces for an image of szImage drawn around rcShadow: four corners unscaled, four edges
// stretched from the one-pixel strips next to the corners; the centre is left to the window.
void GetShadowPieces(SIZE szImage, const RECT& rcShadow, CShadowPiece (&aPieces)[SHADOW_PIECES]);
// Paints the shadow with a skin (nothing when pSkin is NULL). Returns 0: painted, so the kit
// draws no default shadow.
BOOL PaintShadowWith(CBkSkinBase* pSkin, HDC hDC, const RECT& rcShadow);
// The same with the skin "Ranvik_shadow" of the skin pool.
BOOL PaintShadow(HDC hDC, const RECT& rcShadow);
