#!/usr/bin/env python3
"""Independent reference for the record, block and user text forms, the record
hash, block hash and records Merkle root. Builds every text from the written
format with plain string operations and hashlib; the C++ tests paste its output.
Run: python3 textforms.py"""
import hashlib

def H(s):
    return hashlib.sha256(s.encode()).hexdigest()

def num(x):
    if isinstance(x, int):
        return str(x)
    return '%.17g' % x

K1 = '02' + '11' * 32
K2 = '03' + '22' * 32
SIG = 'AB' * 64

def record_text(r):
    s = '{"record":{ "network":"' + r['network'] + '",'
    s += '"time":"' + r['time'] + '",'
    s += '"name":"' + r['name'] + '",'
    s += '"typ":"' + num(r['typ']) + '",'
    if r['nonce'] > 0:
        s += '"nonce":"' + num(r['nonce']) + '",'
    s += '"amt":"' + num(r['amt']) + '",'
    s += '"fee":"' + num(r['fee']) + '",'
    s += '"sndkey":"' + r['sndkey'] + '",'
    s += '"rcvkey":"' + r['rcvkey'] + '",'
    s += '"value":"' + r['value'] + '",'
    s += '"hash":"' + r['hash'] + '",'
    s += '"sig":"' + r['sig'] + '"'
    return s + '}}\n'

def record_hash(r):
    s = r['network'] + r['time'] + num(r['typ'])
    if r['nonce'] > 0:
        s += num(r['nonce'])
    s += num(r['amt']) + num(r['fee']) + r['sndkey'] + r['rcvkey'] + r['name'] + r['value']
    return H(s)

def merkle(leaves):
    if not leaves:
        return H('')
    while len(leaves) > 1:
        nxt = []
        for i in range(0, len(leaves), 2):
            a = leaves[i]
            b = leaves[i + 1] if i + 1 < len(leaves) else leaves[i]
            nxt.append(H(a + b))
        leaves = nxt
    return leaves[0]

def block_text(b):
    s = '{"block":{'
    s += '"creator_key":"' + b['creator_key'] + '",'
    s += '"network":"' + b['network'] + '",'
    s += '"number":"' + num(b['number']) + '",'
    s += '"time":"' + b['time'] + '",'
    s += '"previous_block_id":"' + num(b['previous_block_id']) + '",'
    s += '"previous_block_hash":"' + b['previous_block_hash'] + '",'
    if b['root']:
        s += '"records_merkle_root":"' + b['root'] + '",'
    s += '"hash":"' + b['hash'] + '",'
    s += '"signature":"' + b['signature'] + '",'
    s += '"records":{\n'
    for r in b['records']:
        s += record_text(r)
    return s + '}}}\n'

def block_hash(b):
    s = b['network'] + num(b['number']) + b['time'] + b['previous_block_hash'] + b['creator_key']
    if b['root']:
        s += b['root']
    else:
        s += ''.join(r['hash'] or record_hash(r) for r in b['records'])
    return H(s)

def rec(**kw):
    r = dict(network='main', time='1700000000', name='', typ=2, nonce=0, amt=0.0, fee=0.0,
             sndkey=K1, rcvkey='', value='', hash='', sig=SIG)
    r.update(kw)
    r['hash'] = record_hash(r)
    return r

def c(name, value):
    print('const std::string %s = %s;' % (name, cxx(value)))

def cxx(s):
    out = '"'
    for ch in s:
        if ch == '"': out += '\\"'
        elif ch == '\\': out += '\\\\'
        elif ch == '\n': out += '\\n"\n    "'
        else: out += ch
    return out + '"'

transfer = rec(typ=2, nonce=3, amt=1.5, fee=0.1, rcvkey=K2)
c('kTransferText', record_text(transfer))
c('kTransferHash', transfer['hash'])

join = rec(network='testnet', typ=0, name='alice')
issue = rec(network='testnet', typ=1, amt=1.0, rcvkey=K1)
genesis = dict(network='testnet', number=113333333, time='1700000000', previous_block_id=-1,
               previous_block_hash='', creator_key=K1, signature=SIG, records=[join, issue])
genesis['root'] = merkle([join['hash'], issue['hash']])
genesis['hash'] = block_hash(genesis)
c('kGenesisRoot', genesis['root'])
c('kGenesisHash', genesis['hash'])
c('kGenesisText', block_text(genesis))

pay = rec(typ=2, time='1700000015', nonce=1, amt=0.25, fee=0.001, rcvkey=K2)
beat = rec(typ=6, time='1700000015', value='alive')
child = dict(network='', number=113333334, time='1700000015', previous_block_id=113333333,
             previous_block_hash=genesis['hash'], creator_key=K2, signature=SIG, records=[pay, beat], root='')
child['hash'] = block_hash(child)
c('kChildHash', child['hash'])
c('kChildText', block_text(child))

user = '{"user":{"public_key":"' + K1 + '","name":"alice","balance":"' + num(0.1 + 0.2) + \
       '","start_date":"113333333","last_date":"113333334"}}}\n'
c('kUserText', user)

# The two worked examples of the hash inputs.
c('kExampleRecordHash', H('main17231.50.2502ab1203cd34'))
c('kExampleBlockHash', H('1131709f9f02ab127e7e'))

a, b, cc = H('a'), H('b'), H('c')
c('kLeafA', a); c('kLeafB', b); c('kLeafC', cc)
c('kMerkle0', merkle([]))
c('kMerkle2', merkle([a, b]))
c('kMerkle3', merkle([a, b, cc]))
