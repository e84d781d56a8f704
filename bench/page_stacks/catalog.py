# The built-in templates as the catalogue lists them (defaults filled in), as JSON on stdout.
import glob, json, os, sys, yaml

out = []
for path in sorted(glob.glob(os.path.join(sys.argv[1], '*.yaml'))):
    s = yaml.safe_load(open(path))
    s.setdefault('category', 'Other')
    s.setdefault('namespace', s['id'])
    for f in s.get('fields', []):
        f.setdefault('type', 'text')
        f.setdefault('label', f['key'])
        for k in ('default', 'placeholder', 'hint'):
            if k in f:
                f[k] = str(f[k])
    for c in s['components']:
        c.setdefault('title', c['name'])
        if 'helm' in c:
            s['needsHelm'] = True
    s['source'] = 'builtin'
    out.append(s)
json.dump(out, sys.stdout)
