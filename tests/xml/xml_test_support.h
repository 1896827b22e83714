// Helpers of the xml tests: a scratch directory per test, documents written and loaded from it,
// and the check that every test gives back all the memory it took.
#pragma once

#include "tests/support/test_support.h"
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <string>

class xml_test : public testing::Test {
  protected:
    scratch_directory scratch;
    allocation_balance balance;

    void TearDown() override
    {
        xml_set_tolerant(0);
        xml_set_echo(0);
        xml_set_indent(0);
        EXPECT_EQ(balance.held(), 0) << "memory left over";
    }

    static xml_element* load(const std::string& content)
    {
        write_file("doc.xml", content);
        return xml_load_document("doc.xml");
    }

    static int parse(const std::string& content, xml_callbacks* callbacks = nullptr, void* user = nullptr)
    {
        write_file("doc.xml", content);
        return xml_parse_file("doc.xml", callbacks, user);
    }
};

// The value of an attribute as stored, or "(none)" when the attribute or its value is missing.
inline std::string stored(xml_element* element, const char* name)
{
    xml_atribute* atribute = xml_find_atribute(element, name);
    return atribute != nullptr && atribute->value != nullptr ? atribute->value : "(none)";
}

inline std::string value_of(const xml_element* element)
{
    return element != nullptr && element->value != nullptr ? element->value : "(none)";
}
