#!/usr/bin/env python3
"""Transcribes the Huffman code of RFC 7541 Appendix B and the QPACK static
table of RFC 9204 Appendix A from the RFC texts into the C++ initialiser
lines of src/corvalis/qpack/huffman_codec.cpp and qpack_static_table.cpp.

usage: qpack-tables-from-rfc.py RFC_DIR OUT_DIR  (writes huff.inc, static.inc)
"""
import os
import re
import sys

RFC_DIR = sys.argv[1] if len(sys.argv) > 1 else '/work/shared/rfc'
OUT_DIR = sys.argv[2] if len(sys.argv) > 2 else '.'
rfc=open(os.path.join(RFC_DIR, 'hpack-rfc7541bis.txt')).read()
start=rfc.index('Appendix B.  Huffman Code\n\n   The following')
end=rfc.index('Appendix C.  Examples',start)
rows=re.findall(r'\(\s*(\d+)\)\s+\|([01|]+)\s+([0-9a-f]+)\s+\[\s*(\d+)\]',rfc[start:end])
assert len(rows)==257,len(rows)
out=[]
for i,(sym,bits,hx,ln) in enumerate(rows):
    assert int(sym)==i
    b=bits.replace('|','')
    assert len(b)==int(ln) and int(b,2)==int(hx,16)
    out.append((int(hx,16),int(ln)))
with open(os.path.join(OUT_DIR, 'huff.inc'), 'w') as f:
    for i,(c,l) in enumerate(out):
        f.write('    {0x%x, %d},%s\n'%(c,l,'  // EOS' if i==256 else ''))
# The code is complete: the Kraft sum is exactly 1.
from fractions import Fraction
assert sum(Fraction(1,2**l) for c,l in out)==1
q=open(os.path.join(RFC_DIR, 'rfc9204.txt')).read()
s=q.index('Appendix A.  Static Table\n\n   This table')
e=q.index('Appendix B.',s)
ents={}
cur=None
for line in q[s:e].split('\n'):
    m=re.match(r'\s*\|\s*(\d*)\s*\|\s*(.*?)\s*\|\s*(.*?)\s*\|\s*$',line)
    if not m: continue
    idx,name,val=m.groups()
    if idx=='Index': continue
    if idx:
        cur=int(idx)
        if cur in ents: continue  # repeated row across page break
        ents[cur]=[name,val]
    else:
        n,v=ents[cur]
        if name: n+=name
        if val:
            # A cell wraps after '-' or '/' without a blank, else at a blank.
            v = v+val if (v.endswith('-') or v.endswith('/')) else v+' '+val
        ents[cur]=[n,v]
assert sorted(ents)==list(range(99)),len(ents)
with open(os.path.join(OUT_DIR, 'static.inc'), 'w') as f:
    for i in range(99):
        f.write('    {"%s", "%s"},  // %d\n'%(ents[i][0],ents[i][1],i))
