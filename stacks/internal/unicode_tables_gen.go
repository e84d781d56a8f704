//go:build ignore

// Writes unicode_tables.inc from the unicode and strconv packages of the Go in use:
//   go run unicode_tables_gen.go > unicode_tables.inc
package main

import (
	"fmt"
	"runtime"
	"strconv"
	"unicode"
)

type rng struct{ lo, hi, stride rune; delta int32 }

func ranges(f func(rune) rune) []rng {
	var out []rng
	for r := rune(0); r <= unicode.MaxRune; r++ {
		m := f(r)
		if m == r {
			continue
		}
		d := int32(m - r)
		if n := len(out); n > 0 {
			last := &out[n-1]
			if last.delta == d {
				if last.lo == last.hi && r-last.hi <= 2 {
					last.stride = r - last.lo
					last.hi = r
					continue
				}
				if last.hi+last.stride == r {
					last.hi = r
					continue
				}
			}
		}
		out = append(out, rng{r, r, 1, d})
	}
	return out
}

func dump(name string, rs []rng) {
	fmt.Printf("constexpr CaseRange %s[] = {\n", name)
	for i, r := range rs {
		fmt.Printf("{0x%X,0x%X,%d,%d},", r.lo, r.hi, r.stride, r.delta)
		if i%4 == 3 {
			fmt.Println()
		}
	}
	fmt.Printf("\n};\n")
}

func set(name string, f func(rune) bool) {
	fmt.Printf("constexpr RuneRange %s[] = {\n", name)
	n := 0
	for r := rune(0); r <= unicode.MaxRune; r++ {
		if !f(r) {
			continue
		}
		lo := r
		for r+1 <= unicode.MaxRune && f(r+1) {
			r++
		}
		fmt.Printf("{0x%X,0x%X},", lo, r)
		n++
		if n%6 == 0 {
			fmt.Println()
		}
	}
	fmt.Printf("\n};\n")
}

func main() {
	fmt.Printf("// Unicode %s as %s has it: simple case mappings (unicode.ToLower and\n// ToUpper) as ranges lo..hi stepping by stride, each moved by delta, and the rune\n// classes of unicode.IsLetter, unicode.IsDigit and strconv.IsPrint. Written by\n// unicode_tables_gen.go; do not edit.\n", unicode.Version, runtime.Version())
	dump("kToLower", ranges(unicode.ToLower))
	dump("kToUpper", ranges(unicode.ToUpper))
	set("kLetters", unicode.IsLetter)
	set("kDigits", unicode.IsDigit)
	set("kPrintable", strconv.IsPrint)
}
