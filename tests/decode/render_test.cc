// Grey rasters and PDF text layers, each made in a render child (the
// program tests/decode/render_child.cc) from pages the tests draw.

#include <gtest/gtest.h>

#include "decode/render.h"
#include "tests/viewer/image_fixtures.h"

namespace scan::testing {
namespace {

// Holds accented letters and a line break, so the text tests also cover characters of more than
// one byte in UTF-8.
constexpr const char* kText =
    "Declaración de importación número 2024-0815 del puerto de Valparaíso.\n"
    "Contenedor MSCU1234567 con 48 cajas de café.";

// Each call starts the test's own render child, with up to 20 seconds; the deadline test lowers
// that to 1.
RenderLimits Limits() {
  RenderLimits limits;
  limits.program = SCAN_RENDER_CHILD;
  limits.seconds = 20;
  return limits;
}

TEST(RenderGreyTest, ABitmapKeepsItsOwnSizeAndResolution) {
  for (bool fax : {false, true}) {
    const std::string tiff = MakeTextImage(".tif", {kText, kText}, fax);
    // Pages count from 1, so this asks for the last of two.
    const GreyPage page = RenderGreyPage(tiff, ImageFormat::kTiff, 2, Limits());
    EXPECT_EQ(page.width, 1800);
    EXPECT_EQ(page.height, 900);
    EXPECT_EQ(page.dpi, 300);
    EXPECT_EQ(page.pages, 2);  // counted by the same child
    // One byte per pixel and no padding between rows: 1800 * 900 = 1,620,000. It is an ASSERT
    // because pixels[0] is read next.
    ASSERT_EQ(page.pixels.size(), 1800u * 900u);
    // White paper, some black ink.
    EXPECT_EQ(static_cast<unsigned char>(page.pixels[0]), 255);
    EXPECT_NE(page.pixels.find('\0'), std::string::npos);
  }
}

TEST(RenderGreyTest, TransparencyIsFlattenedOnWhite) {
  const GreyPage page =
      RenderGreyPage(MakeTransparentPng(50, 40), ImageFormat::kPng, 1, Limits());
  ASSERT_EQ(page.pixels.size(), 50u * 40u);
  // All 2,000 pixels must be white; flattened on black they would be 0.
  EXPECT_EQ(page.pixels, std::string(50 * 40, '\xff'));
  EXPECT_EQ(page.dpi, 0);  // none stored that could be true
  EXPECT_EQ(page.pages, 1);
}

// A PDF page has a size in points, not pixels: 1800 by 900 at 300 dpi is 6 by 3 inches, or 432 by
// 216 points.
TEST(RenderGreyTest, APdfPageIsDrawnAt300Dpi) {
  const GreyPage page =
      RenderGreyPage(MakeScannedPdf(kText), ImageFormat::kPdf, 1, Limits());
  EXPECT_EQ(page.width, 1800);
  EXPECT_EQ(page.height, 900);
  EXPECT_EQ(page.dpi, 300);
  EXPECT_EQ(page.pixels.size(), 1800u * 900u);
}

// A missing page has its own exception, NoSuchPage, so callers can tell it from input that cannot
// be rendered.
TEST(RenderGreyTest, APageBeyondTheLastAndHostileInputAreRefused) {
  EXPECT_THROW(RenderGreyPage(MakeTextImage(".png", {kText}), ImageFormat::kPng, 2, Limits()),
               NoSuchPage);
  EXPECT_THROW(RenderGreyPage(MakePngBomb(60000), ImageFormat::kPng, 1, Limits()),
               RenderRefused);
  std::string damaged = MakeTextImage(".tif", {kText});
  // Keeps the first third, so the file still begins as a TIFF but its data ends early.
  damaged.resize(damaged.size() / 3);
  EXPECT_THROW(RenderGreyPage(damaged, ImageFormat::kTiff, 1, Limits()), RenderRefused);
}

TEST(RenderTextTest, APdfTextLayerIsReadAsUtf8) {
  const std::string pdf = MakeTextPdf({"first page", kText});
  const PdfText layer = PdfPageText(pdf, 2, Limits());
  EXPECT_EQ(layer.pages, 2);
  const std::string& text = layer.text;
  // Searches for phrases, so the spacing and line breaks of the extracted text may differ.
  EXPECT_NE(text.find("Declaración de importación número 2024-0815"), std::string::npos) << text;
  EXPECT_NE(text.find("MSCU1234567"), std::string::npos) << text;
  EXPECT_THROW(PdfPageText(pdf, 3, Limits()), NoSuchPage);
}

TEST(RenderTextTest, AScannedPdfHasNoTextLayer) {
  const std::string text = PdfPageText(MakeScannedPdf(kText), 1, Limits()).text;
  // Whitespace is allowed, form feeds included; any other character fails.
  EXPECT_EQ(text.find_first_not_of(" \n\r\t\f"), std::string::npos) << text;
}

TEST(RenderTextTest, ANestedFormBombEndsAtItsDeadline) {
  RenderLimits limits = Limits();
  limits.seconds = 1;
  const std::string bomb = MakeNestedFormPdf(12, 8);
  // Running out of time raises the same RenderRefused as damaged input, for text and for grey
  // pages.
  EXPECT_THROW(PdfPageText(bomb, 1, limits), RenderRefused);
  EXPECT_THROW(RenderGreyPage(bomb, ImageFormat::kPdf, 1, limits), RenderRefused);
}

}  // namespace
}  // namespace scan::testing
