// One application object serves every test of a program: the embedded
// browser does not survive a second one in the same process.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <QApplication>

class QTestApplication : public ::testing::Environment {
public:
    void SetUp() override { m_application.reset(new QApplication(m_argc, m_argv)); }
    void TearDown() override { m_application.reset(); }

private:
    int m_argc = 1;
    char m_name[8] = "tests";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_application;
};
