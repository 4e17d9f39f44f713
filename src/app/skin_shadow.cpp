#include "skin_shadow.h"

void GetShadowPieces(SIZE szImage, const RECT& rcShadow, CShadowPiece (&aPieces)[SHADOW_PIECES]) {
  const LONG W = szImage.cx, H = szImage.cy;
  const LONG c = (W - 2) / 2;
  const LONG L = rcShadow.left, T = rcShadow.top, R = rcShadow.right, B = rcShadow.bottom;
  const CShadowPiece aAll[SHADOW_PIECES] = {
      {{0, 0, c, c}, {L, T, L + c, T + c}},              // top-left
      {{W - c, 0, W, c}, {R - c, T, R, T + c}},          // top-right
      {{0, H - c, c, H}, {L, B - c, L + c, B}},          // bottom-left
      {{W - c, H - c, W, H}, {R - c, B - c, R, B}},      // bottom-right
      {{c, 0, c + 1, c}, {L + c, T, R - c, T + c}},      // top edge
      {{c, H - c, c + 1, H}, {L + c, B - c, R - c, B}},  // bottom edge
      {{0, c, c, c + 1}, {L, T + c, L + c, B - c}},      // left edge
      {{W - c, c, W, c + 1}, {R - c, T + c, R, B - c}},  // right edge
  };
  for (int i = 0; i < SHADOW_PIECES; ++i) aPieces[i] = aAll[i];
}

BOOL PaintShadowWith(CBkSkinBase* pSkin, HDC hDC, const RECT& rcShadow) {
  if (!pSkin) return 0;
  CShadowPiece aPieces[SHADOW_PIECES];
  GetShadowPieces(pSkin->GetImageSize(), rcShadow, aPieces);
  for (const CShadowPiece& piece : aPieces) pSkin->DrawPart(hDC, piece.rcSrc, piece.rcDst);
  return 0;
}

BOOL PaintShadow(HDC hDC, const RECT& rcShadow) {
  return PaintShadowWith(BkSkinPool::GetSkin("Ranvik_shadow"), hDC, rcShadow);
}
