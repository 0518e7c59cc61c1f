#pragma once
// A shown parent window for tile editor tests, and the editor opened over it.
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <memory>
#include <utility>

#include "test_app_support.h"
#include "ui/dialogs/tile_edit_dialog.h"

namespace vantrel::testing {

class TileEditorHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_app();
    parent_ = std::make_unique<QWidget>();
    parent_->setGeometry(80, 60, 1100, 760);
    parent_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));
  }

  std::unique_ptr<TileEditDialog> open(TileEditOptions o) {
    auto dialog = std::make_unique<TileEditDialog>(parent_.get(), std::move(o));
    dialog->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }

  std::unique_ptr<QWidget> parent_;
};

}  // namespace vantrel::testing
