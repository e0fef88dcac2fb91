// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

// What msgs_iic_on.cpp gives its parts, which no fuzz target reaches: a
// target that ran msgs_iic or made a /dev would be a fault.
#include "fuzz.h"
#include "msgs_iic_on.h"

int private_dev(const struct stat &)
{
	__builtin_trap();
}

test_result run_msgs_iic(const session &)
{
	__builtin_trap();
}
