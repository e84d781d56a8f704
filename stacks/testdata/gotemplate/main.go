// Renders stack templates with Go's text/template and the nine stack functions, for
// the differential tests and the benchmark. Standard library only.
//
// Input: JSON lines {"name": …, "text": …, "data": {…}}; output: one JSON line per
// input, {"ok": bool, "out": base64 of the output, "err": error text}.
// With -bench N FILE it parses and renders every case of FILE N times and prints the
// time taken in nanoseconds.
package main

import (
	"bufio"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"os"
	"strings"
	"text/template"
	"time"
)

func printed(v interface{}) string {
	if v == nil {
		return "<no value>"
	}
	return fmt.Sprint(v)
}

func indent(n int, v interface{}) (string, error) {
	if n < 0 {
		return "", fmt.Errorf("negative count %d", n)
	}
	pad := strings.Repeat(" ", n)
	return pad + strings.ReplaceAll(printed(v), "\n", "\n"+pad), nil
}

var funcs = template.FuncMap{
	"quote": func(v interface{}) string {
		b, _ := json.Marshal(printed(v))
		return string(b)
	},
	"toJson": func(v interface{}) (string, error) {
		b, err := json.Marshal(v)
		return string(b), err
	},
	"b64enc": func(v interface{}) string { return base64.StdEncoding.EncodeToString([]byte(printed(v))) },
	"default": func(d, v interface{}) interface{} {
		if v == nil {
			return d
		}
		switch x := v.(type) {
		case string:
			if x == "" {
				return d
			}
		case bool:
			if !x {
				return d
			}
		}
		return v
	},
	"lower": func(v interface{}) string { return strings.ToLower(printed(v)) },
	"upper": func(v interface{}) string { return strings.ToUpper(printed(v)) },
	"trim":  func(v interface{}) string { return strings.TrimSpace(printed(v)) },
	"indent": indent,
	"nindent": func(n int, v interface{}) (string, error) {
		s, err := indent(n, v)
		if err != nil {
			return "", err
		}
		return "\n" + s, nil
	},
}

type input struct {
	Name string                 `json:"name"`
	Text string                 `json:"text"`
	Data map[string]interface{} `json:"data"`
}

type output struct {
	OK  bool   `json:"ok"`
	Out string `json:"out"`
	Err string `json:"err"`
}

func render(in input) (string, error) {
	t, err := template.New(in.Name).Funcs(funcs).Option("missingkey=error").Parse(in.Text)
	if err != nil {
		return "", err
	}
	var b strings.Builder
	if err := t.Execute(&b, in.Data); err != nil {
		return "", err
	}
	return b.String(), nil
}

func readAll(f *os.File) ([]input, error) {
	var all []input
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 64<<20)
	for sc.Scan() {
		var in input
		if err := json.Unmarshal(sc.Bytes(), &in); err != nil {
			return nil, err
		}
		// Texts that are not UTF-8 travel as "b64:" and their base64 form.
		for k, v := range in.Data {
			if s, ok := v.(string); ok && strings.HasPrefix(s, "b64:") {
				b, err := base64.StdEncoding.DecodeString(s[4:])
				if err != nil {
					return nil, err
				}
				in.Data[k] = string(b)
			}
		}
		all = append(all, in)
	}
	return all, sc.Err()
}

func main() {
	bench := flag.Int("bench", 0, "rounds")
	flag.Parse()
	if *bench > 0 {
		f, err := os.Open(flag.Arg(0))
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		all, err := readAll(f)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		start := time.Now()
		total := 0
		for r := 0; r < *bench; r++ {
			for _, in := range all {
				s, err := render(in)
				if err != nil {
					fmt.Fprintln(os.Stderr, err)
					os.Exit(1)
				}
				total += len(s)
			}
		}
		fmt.Println(time.Since(start).Nanoseconds(), total)
		return
	}
	all, err := readAll(os.Stdin)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	enc := json.NewEncoder(w)
	for _, in := range all {
		s, err := render(in)
		o := output{OK: err == nil, Out: base64.StdEncoding.EncodeToString([]byte(s))}
		if err != nil {
			var e error = err
			o.Err = e.Error()
			_ = errors.Unwrap(e)
		}
		enc.Encode(o)
	}
}
