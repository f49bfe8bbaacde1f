// A temporary home with the replay and ledger folders, and the input a bridge call from the main
// window would get: shared by the file operation suites.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "../permissions/temp_home.hpp"
#include "permissions/admission.hpp"
#include "permissions/permission_set.hpp"
#include "services/fs/handle_table.hpp"

namespace zor::testing {

class FsFixture : public TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        make_dirs(demos());
        make_dirs(app_dir());
    }

    // The input a bridge call of `operation` from the main window's current page would get.
    static zor::OperationInput call(const std::string& operation, zor::Json args) {
        auto scope =
            zor::permissions::admit(zor::permissions::permission_set(), operation, "main", true);
        EXPECT_TRUE(scope.ok()) << operation;
        return zor::OperationInput{std::move(args), std::nullopt, scope ? *scope : zor::Scope{},
                                   zor::services::fs::handle_table().page()};
    }
};

}  // namespace zor::testing
