#pragma once

// Direction of a stream; the numbers are the values of the "stream_direction" attribute.
enum StreamDirection : int {
    STREAM_INPUT = 0,
    STREAM_OUTPUT = 1,
};
