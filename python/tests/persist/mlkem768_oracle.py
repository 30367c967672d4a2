"""ML-KEM-768 key generation from the 64-byte seed and decapsulation, written out from FIPS 203
with hashlib alone: the independent side that opens what the engine's exchanges and wraps
encapsulate. Slow and not constant-time; for tests only."""

import hashlib

Q, N, K, ETA, DU, DV = 3329, 256, 3, 2, 10, 4


def _bitrev7(i):
    return int(f"{i:07b}"[::-1], 2)


ZETAS = [pow(17, _bitrev7(i), Q) for i in range(128)]
GAMMAS = [pow(17, 2 * _bitrev7(i) + 1, Q) for i in range(128)]


def ntt(f):
    f, i, length = list(f), 1, 128
    while length >= 2:
        for start in range(0, N, 2 * length):
            zeta, i = ZETAS[i], i + 1
            for j in range(start, start + length):
                t = zeta * f[j + length] % Q
                f[j + length] = (f[j] - t) % Q
                f[j] = (f[j] + t) % Q
        length //= 2
    return f


def inverse_ntt(f):
    f, i, length = list(f), 127, 2
    while length <= 128:
        for start in range(0, N, 2 * length):
            zeta, i = ZETAS[i], i - 1
            for j in range(start, start + length):
                t = f[j]
                f[j] = (t + f[j + length]) % Q
                f[j + length] = zeta * (f[j + length] - t) % Q
        length *= 2
    return [x * 3303 % Q for x in f]


def multiply_ntts(f, g):
    out = [0] * N
    for i in range(128):
        a0, a1, b0, b1 = f[2 * i], f[2 * i + 1], g[2 * i], g[2 * i + 1]
        out[2 * i] = (a0 * b0 + a1 * b1 * GAMMAS[i]) % Q
        out[2 * i + 1] = (a0 * b1 + a1 * b0) % Q
    return out


def add(f, g):
    return [(a + b) % Q for a, b in zip(f, g)]


def byte_encode(f, d):
    bits = 0
    for i, x in enumerate(f):
        bits |= (x % (1 << d)) << (i * d)
    return bits.to_bytes(32 * d, "little")


def byte_decode(data, d):
    bits, mask = int.from_bytes(data, "little"), (1 << d) - 1
    m = Q if d == 12 else 1 << d
    return [((bits >> (i * d)) & mask) % m for i in range(N)]


def compress(f, d):
    return [((x << d) + Q // 2) // Q % (1 << d) for x in f]


def decompress(f, d):
    return [(y * Q + (1 << (d - 1))) >> d for y in f]


def sample_ntt(seed):
    stream, out, pos = hashlib.shake_128(seed).digest(1008), [], 0
    while len(out) < N:
        if pos + 3 > len(stream):
            stream = hashlib.shake_128(seed).digest(2 * len(stream))
        c0, c1, c2 = stream[pos:pos + 3]
        pos += 3
        for d in (c0 + 256 * (c1 % 16), c1 // 16 + 16 * c2):
            if d < Q and len(out) < N:
                out.append(d)
    return out


def cbd(data, eta=ETA):
    bits = int.from_bytes(data, "little")
    out = []
    for i in range(N):
        x = sum((bits >> (2 * i * eta + j)) & 1 for j in range(eta))
        y = sum((bits >> (2 * i * eta + eta + j)) & 1 for j in range(eta))
        out.append((x - y) % Q)
    return out


def prf(seed, n, eta=ETA):
    return hashlib.shake_256(seed + bytes([n])).digest(64 * eta)


def matrix(rho):
    return [[sample_ntt(rho + bytes([j, i])) for j in range(K)] for i in range(K)]


def keygen(seed):
    """(ek, dk) of the 64-byte seed d || z, dk in the 2400-byte form."""
    d, z = seed[:32], seed[32:]
    g = hashlib.sha3_512(d + bytes([K])).digest()
    rho, sigma = g[:32], g[32:]
    a = matrix(rho)
    s = [ntt(cbd(prf(sigma, i))) for i in range(K)]
    e = [ntt(cbd(prf(sigma, K + i))) for i in range(K)]
    t = []
    for i in range(K):
        acc = e[i]
        for j in range(K):
            acc = add(acc, multiply_ntts(a[i][j], s[j]))
        t.append(acc)
    ek = b"".join(byte_encode(x, 12) for x in t) + rho
    dk_pke = b"".join(byte_encode(x, 12) for x in s)
    return ek, dk_pke + ek + hashlib.sha3_256(ek).digest() + z


def _encrypt(ek, m, r):
    t = [byte_decode(ek[384 * i:384 * (i + 1)], 12) for i in range(K)]
    a = matrix(ek[384 * K:])
    y = [ntt(cbd(prf(r, i))) for i in range(K)]
    e1 = [cbd(prf(r, K + i)) for i in range(K)]
    e2 = cbd(prf(r, 2 * K))
    u = []
    for i in range(K):
        acc = [0] * N
        for j in range(K):
            acc = add(acc, multiply_ntts(a[j][i], y[j]))
        u.append(add(inverse_ntt(acc), e1[i]))
    acc = [0] * N
    for i in range(K):
        acc = add(acc, multiply_ntts(t[i], y[i]))
    v = add(add(inverse_ntt(acc), e2), decompress(byte_decode(m, 1), 1))
    return (b"".join(byte_encode(compress(x, DU), DU) for x in u)
            + byte_encode(compress(v, DV), DV))


def decapsulate(dk, c):
    """The 32-byte shared secret of ciphertext c, with the implicit rejection of FIPS 203."""
    dk_pke, ek = dk[:384 * K], dk[384 * K:768 * K + 32]
    h, z = dk[768 * K + 32:768 * K + 64], dk[768 * K + 64:]
    split = 32 * DU * K
    u = [ntt(decompress(byte_decode(c[32 * DU * i:32 * DU * (i + 1)], DU), DU)) for i in range(K)]
    v = decompress(byte_decode(c[split:], DV), DV)
    s = [byte_decode(dk_pke[384 * i:384 * (i + 1)], 12) for i in range(K)]
    acc = [0] * N
    for i in range(K):
        acc = add(acc, multiply_ntts(s[i], u[i]))
    w = [(a - b) % Q for a, b in zip(v, inverse_ntt(acc))]
    m = byte_encode(compress(w, 1), 1)
    g = hashlib.sha3_512(m + h).digest()
    if _encrypt(ek, m, g[32:]) != c:
        return hashlib.shake_256(z + c).digest(32)
    return g[:32]
