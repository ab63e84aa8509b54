/* The compact formatter: integer, text, pointer and fixed-point conversions. */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "print.h"

/* Walks a printf format string and sends each resulting character to a caller-supplied output
   function, using no heap and no shared state. print_format parses one conversion at a time into
   flags, width and precision, fetches the argument at its promoted type and hands it to the
   integer, float or text printer. Those turn the value into digits or a text length, and
   print_field alone applies width, sign and padding. Every character passes through print_char, so
   the returned count matches what the output function received. */
#define PRINT_FLAG_LEFT 0x01U
#define PRINT_FLAG_ZERO 0x02U
#define PRINT_FLAG_SPACE 0x04U
#define PRINT_FLAG_PLUS 0x08U
#define PRINT_FLAG_HASH 0x10U

/* Fixed-point output keeps this many digits at most; more would only print noise. */
#define PRINT_FLOAT_MAX_PRECISION 9U

/* One print_format call's destination and running total. It lives on that call's stack, so
   concurrent calls share nothing here. */
typedef struct {
    PrintOutput output;
    void* context;
    int count;
} PrintSink;

/* The parsed modifiers of one conversion. The printers take it by value, so they can clear flags
   without affecting their caller. */
typedef struct {
    unsigned flags;
    int width;
    int precision; /* -1: none given */
} PrintConversion;

/* The single point where output is called and counted; writing around it would make print_format's
   return value wrong. */
static void print_char(PrintSink* sink, char c) {
    sink->output(c, sink->context);
    sink->count++;
}

/* A zero or negative count prints nothing. */
static void print_repeat(PrintSink* sink, char c, int count) {
    for(int index = 0; index < count; index++) {
        print_char(sink, c);
    }
}

/* Writes prefix (sign or 0x), zero padding and the digits, padded to the width as the flags say. */
static void print_field(PrintSink* sink, const PrintConversion* conversion, const char* prefix, int zeros,
                        const char* digits, int digit_count) {
    /* Zero padding goes between prefix and digits, space padding outside both. "%06d" with -42 has
       length 3 and padding 3, giving "-00042"; "%6d" gives three spaces and "-42". The left flag
       overrides the zero flag, since trailing zeros would change the number. */
    const int prefix_length = (int)strlen(prefix);
    const int length = prefix_length + zeros + digit_count;
    const int padding = conversion->width > length ? conversion->width - length : 0;
    const bool left = (conversion->flags & PRINT_FLAG_LEFT) != 0U;
    const bool zero_pad = (conversion->flags & PRINT_FLAG_ZERO) != 0U && !left;

    if(!left && !zero_pad) {
        print_repeat(sink, ' ', padding);
    }
    for(int index = 0; index < prefix_length; index++) {
        print_char(sink, prefix[index]);
    }
    print_repeat(sink, '0', zeros + (zero_pad ? padding : 0));
    /* The digits are counted, not terminated, so a zero character from "%c" is still printed. */
    for(int index = 0; index < digit_count; index++) {
        print_char(sink, digits[index]);
    }
    if(left) {
        print_repeat(sink, ' ', padding);
    }
}

/* Fills the buffer from its end, because division yields the lowest digit first, then moves the
   digits to the front. The result has no terminator; the count is returned. The buffer must hold
   the longest result, and value 0 yields one digit, "0". */
static int print_digits(char* buffer, size_t size, unsigned long long value, unsigned base, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    size_t position = size;
    do {
        buffer[--position] = alphabet[value % base];
        value /= base;
    } while(value != 0U);
    const int count = (int)(size - position);
    /* Source and destination can overlap, which memcpy does not permit. */
    memmove(buffer, buffer + position, (size_t)count);
    return count;
}

/* A minus wins over the plus flag, and plus wins over space. */
static const char* print_sign(const PrintConversion* conversion, bool negative) {
    if(negative) {
        return "-";
    }
    if(conversion->flags & PRINT_FLAG_PLUS) {
        return "+";
    }
    if(conversion->flags & PRINT_FLAG_SPACE) {
        return " ";
    }
    return "";
}

/* Takes sign and magnitude apart, so one path serves signed and unsigned values. A NULL prefix
   means the sign is worked out from the flags; any other prefix, even an empty one, replaces the
   sign. */
static void print_integer(PrintSink* sink, PrintConversion conversion, unsigned long long magnitude, bool negative,
                          unsigned base, bool upper, const char* prefix) {
    /* A 64-bit value needs at most 22 digits, in octal. */
    char digits[24];
    int count = 0;
    /* Precision 0 and value 0 print no digits. */
    if(!(conversion.precision == 0 && magnitude == 0U)) {
        count = print_digits(digits, sizeof(digits), magnitude, base, upper);
    }
    /* Precision is a minimum digit count: "%.5d" with 42 has count 2 and gets 3 zeros, "00042". */
    int zeros = conversion.precision > count ? conversion.precision - count : 0;
    /* A given precision switches off zero padding, so "%08.3d" with 5 pads with spaces to "
       005". */
    if(conversion.precision >= 0) {
        conversion.flags &= ~PRINT_FLAG_ZERO;
    }
    /* The # flag makes octal start with 0, unless precision or the value already does: 8 prints as
       "010", 0 as "0". The count test must come first, as digits is not filled when count is 0. */
    if(base == 8U && (conversion.flags & PRINT_FLAG_HASH) && zeros == 0 && (count == 0 || digits[0] != '0')) {
        zeros = 1;
    }
    print_field(sink, &conversion, prefix ? prefix : print_sign(&conversion, negative), zeros, digits, count);
}

static void print_float(PrintSink* sink, PrintConversion conversion, double value) {
    /* NaN is the only value that differs from itself. The zero flag is cleared so that words are
       padded with spaces. */
    if(value != value) {
        conversion.flags &= ~PRINT_FLAG_ZERO;
        print_field(sink, &conversion, "", 0, "nan", 3);
        return;
    }
    const bool negative = value < 0.0;
    if(negative) {
        value = -value;
    }
    /* The whole part must fit in 64 bits, whose limit is about 1.845e19, or the conversion below
       would be undefined. Larger finite values therefore print as "inf" too. */
    if(value > 1.8e19) {
        conversion.flags &= ~PRINT_FLAG_ZERO;
        print_field(sink, &conversion, print_sign(&conversion, negative), 0, "inf", 3);
        return;
    }

    /* Without a precision there are 6 decimals. A larger request is cut, not filled up with zeros:
       "%.12f" prints 9 decimals. */
    unsigned precision = conversion.precision < 0 ? 6U : (unsigned)conversion.precision;
    if(precision > PRINT_FLOAT_MAX_PRECISION) {
        precision = PRINT_FLOAT_MAX_PRECISION;
    }
    unsigned long long scale = 1U;
    for(unsigned index = 0; index < precision; index++) {
        scale *= 10U;
    }

    /* Splits the value into two integers. 1.999 with precision 2 gives whole 1, fraction 99 and a
       rest near 0.9; rounding makes the fraction 100, which reaches scale and carries, so "2.00"
       is printed. */
    unsigned long long whole = (unsigned long long)value;
    double remainder = (value - (double)whole) * (double)scale;
    unsigned long long fraction = (unsigned long long)remainder;
    /* With precision 0 the last printed digit is in whole, so its parity decides a tie: 2.5 prints
       "2" and 3.5 prints "4". Scale is then 1, so rounding up always carries into whole. */
    const double rest = remainder - (double)fraction;
    /* Exact halves round to even, as the C library does. */
    if(rest > 0.5 || (rest == 0.5 && ((precision > 0U ? fraction : whole) & 1U))) {
        fraction++;
        if(fraction >= scale) {
            fraction = 0;
            whole++;
        }
    }

    /* Holds up to 20 whole digits, the point and 9 decimals. */
    char digits[48];
    int count = print_digits(digits, sizeof(digits), whole, 10U, false);
    if(precision > 0U || (conversion.flags & PRINT_FLAG_HASH)) {
        digits[count++] = '.';
    }
    if(precision > 0U) {
        char fraction_digits[24];
        int fraction_count = print_digits(fraction_digits, sizeof(fraction_digits), fraction, 10U, false);
        /* Restores the leading zeros lost in the integer fraction: 1.0625 with precision 4 has
           fraction 625 and needs "0625". */
        for(int index = fraction_count; index < (int)precision; index++) {
            digits[count++] = '0';
        }
        memcpy(digits + count, fraction_digits, (size_t)fraction_count);
        count += fraction_count;
    }
    conversion.precision = -1;
    print_field(sink, &conversion, print_sign(&conversion, negative), 0, digits, count);
}

/* Precision limits how many characters are read and printed. It applies to the NULL replacement as
   well, so "%.3s" with NULL prints "(nu". */
static void print_text(PrintSink* sink, PrintConversion conversion, const char* text) {
    if(text == NULL) {
        text = "(null)";
    }
    size_t length = 0;
    /* The precision is checked first: "%.*s" may name a buffer with no terminator after its length. */
    while((conversion.precision < 0 || length < (size_t)conversion.precision) && text[length] != '\0') {
        length++;
    }
    conversion.flags &= ~PRINT_FLAG_ZERO;
    print_field(sink, &conversion, "", 0, text, (int)length);
}

typedef enum {
    PrintLengthInt,
    PrintLengthChar,
    PrintLengthShort,
    PrintLengthLong,
    PrintLengthLongLong,
    PrintLengthSize,
    PrintLengthMax,
    PrintLengthPtrdiff,
} PrintLength;

/* Reads at the type the caller really passed: char and short arrive promoted to int, so they are
   read as int and then narrowed. "%hhu" with 300 prints 44. The list comes by pointer so that the
   caller's position advances too. */
static unsigned long long print_unsigned_argument(va_list* args, PrintLength length) {
    switch(length) {
    case PrintLengthChar:
        return (unsigned char)va_arg(*args, unsigned int);
    case PrintLengthShort:
        return (unsigned short)va_arg(*args, unsigned int);
    case PrintLengthLong:
        return va_arg(*args, unsigned long);
    case PrintLengthLongLong:
        return va_arg(*args, unsigned long long);
    case PrintLengthSize:
        return va_arg(*args, size_t);
    case PrintLengthMax:
        return va_arg(*args, uintmax_t);
    case PrintLengthPtrdiff:
        return (unsigned long long)va_arg(*args, ptrdiff_t);
    case PrintLengthInt:
    default:
        return va_arg(*args, unsigned int);
    }
}

static long long print_signed_argument(va_list* args, PrintLength length) {
    switch(length) {
    case PrintLengthChar:
        return (signed char)va_arg(*args, int);
    case PrintLengthShort:
        return (short)va_arg(*args, int);
    case PrintLengthLong:
        return va_arg(*args, long);
    case PrintLengthLongLong:
        return va_arg(*args, long long);
    case PrintLengthSize:
        return (long long)va_arg(*args, size_t);
    case PrintLengthMax:
        return va_arg(*args, intmax_t);
    case PrintLengthPtrdiff:
        return va_arg(*args, ptrdiff_t);
    case PrintLengthInt:
    default:
        return va_arg(*args, int);
    }
}

int print_format(PrintOutput output, void* context, const char* format, va_list arguments) {
    PrintSink sink = {output, context, 0};
    va_list args;
    /* The copy is a true va_list object whose address can be passed to the helpers; where va_list
       is an array type, the parameter itself is only a pointer. */
    va_copy(args, arguments);

    while(*format != '\0') {
        if(*format != '%') {
            print_char(&sink, *format++);
            continue;
        }
        /* Remembers the percent sign so that an unknown conversion can be printed back in full. */
        const char* start = format++;

        PrintConversion conversion = {0U, 0, -1};
        /* Flags may come in any order and repeat. This runs before the width, so in "%05d" the 0
           is a flag and 5 the width. */
        for(bool more = true; more;) {
            switch(*format) {
            case '-':
                conversion.flags |= PRINT_FLAG_LEFT;
                format++;
                break;
            case '0':
                conversion.flags |= PRINT_FLAG_ZERO;
                format++;
                break;
            case ' ':
                conversion.flags |= PRINT_FLAG_SPACE;
                format++;
                break;
            case '+':
                conversion.flags |= PRINT_FLAG_PLUS;
                format++;
                break;
            case '#':
                conversion.flags |= PRINT_FLAG_HASH;
                format++;
                break;
            default:
                more = false;
                break;
            }
        }
        if(*format == '*') {
            /* A negative width argument means left alignment: -8 acts like "%-8d". */
            conversion.width = va_arg(args, int);
            if(conversion.width < 0) {
                conversion.flags |= PRINT_FLAG_LEFT;
                conversion.width = -conversion.width;
            }
            format++;
        } else {
            while(*format >= '0' && *format <= '9') {
                conversion.width = conversion.width * 10 + (*format++ - '0');
            }
        }
        if(*format == '.') {
            format++;
            /* A point without digits means precision 0. A negative "*" argument stays negative,
               which the printers treat as no precision given. */
            conversion.precision = 0;
            if(*format == '*') {
                conversion.precision = va_arg(args, int);
                format++;
            } else {
                while(*format >= '0' && *format <= '9') {
                    conversion.precision = conversion.precision * 10 + (*format++ - '0');
                }
            }
        }

        PrintLength length = PrintLengthInt;
        switch(*format) {
        case 'h':
            format++;
            length = PrintLengthShort;
            if(*format == 'h') {
                format++;
                length = PrintLengthChar;
            }
            break;
        case 'l':
            format++;
            length = PrintLengthLong;
            if(*format == 'l') {
                format++;
                length = PrintLengthLongLong;
            }
            break;
        case 'z':
            format++;
            length = PrintLengthSize;
            break;
        case 'j':
            format++;
            length = PrintLengthMax;
            break;
        case 't':
            format++;
            length = PrintLengthPtrdiff;
            break;
        case 'L':
            format++;
            break;
        default:
            break;
        }

        const char kind = *format;
        /* At the terminator the position must not move, or the outer loop would run past the end
           of the string. A format ending in "%5" reaches the default case and prints "%5". */
        if(kind != '\0') {
            format++;
        }
        switch(kind) {
        case 'd':
        case 'i': {
            long long value = print_signed_argument(&args, length);
            /* Negating in unsigned arithmetic also works for the lowest long long, whose positive
               counterpart does not fit the signed type. */
            unsigned long long magnitude = value < 0 ? 0U - (unsigned long long)value : (unsigned long long)value;
            print_integer(&sink, conversion, magnitude, value < 0, 10U, false, NULL);
            break;
        }
        case 'u':
            /* Sign flags apply to signed conversions only; left set, they would make print_sign
               add a plus or space. */
            conversion.flags &= ~(PRINT_FLAG_PLUS | PRINT_FLAG_SPACE);
            print_integer(&sink, conversion, print_unsigned_argument(&args, length), false, 10U, false, NULL);
            break;
        case 'o':
            conversion.flags &= ~(PRINT_FLAG_PLUS | PRINT_FLAG_SPACE);
            print_integer(&sink, conversion, print_unsigned_argument(&args, length), false, 8U, false, NULL);
            break;
        case 'x':
        case 'X': {
            unsigned long long value = print_unsigned_argument(&args, length);
            /* Zero gets no 0x, even with #. The empty string, unlike NULL, also keeps print_sign
               out. */
            const char* prefix = (conversion.flags & PRINT_FLAG_HASH) && value != 0U ? (kind == 'x' ? "0x" : "0X") : "";
            print_integer(&sink, conversion, value, false, 16U, kind == 'X', prefix);
            break;
        }
        case 'p': {
            uintptr_t value = (uintptr_t)va_arg(args, void*);
            print_integer(&sink, conversion, value, false, 16U, false, "0x");
            break;
        }
        case 'c': {
            char c = (char)va_arg(args, int);
            conversion.flags &= ~PRINT_FLAG_ZERO;
            print_field(&sink, &conversion, "", 0, &c, 1);
            break;
        }
        case 's':
            print_text(&sink, conversion, va_arg(args, const char*));
            break;
        case 'f':
        case 'F':
            print_float(&sink, conversion, va_arg(args, double));
            break;
        case '%':
            print_char(&sink, '%');
            break;
        default:
            /* Not a conversion of ours: print it as written. */
            while(start < format) {
                print_char(&sink, *start++);
            }
            break;
        }
    }
    va_end(args);
    return sink.count;
}
