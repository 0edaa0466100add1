-- The filter of the converter worker's first pandoc run (the source read to pandoc's JSON): pictures and
-- other resources a document names by a path or an address are left as their description. The document's
-- own embedded pictures (and data: addresses) stay, carried as data: addresses through the JSON to the
-- second run, which writes the target. Without this a document could copy any file the converter may
-- read into its output, or make it fetch an address, when the writer gathers its media.
local alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
local function base64(data)
  local out = {}
  for i = 1, #data, 3 do
    local a, b, c = data:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local d1, d2 = n // 262144 % 64, n // 4096 % 64
    local d3, d4 = n // 64 % 64, n % 64
    out[#out + 1] = alphabet:sub(d1 + 1, d1 + 1) .. alphabet:sub(d2 + 1, d2 + 1) ..
      (b and alphabet:sub(d3 + 1, d3 + 1) or '=') .. (c and alphabet:sub(d4 + 1, d4 + 1) or '=')
  end
  return table.concat(out)
end

local function embedded(src)
  if src:sub(1, 5):lower() == 'data:' then return src end
  local mime, contents = pandoc.mediabag.lookup(src)
  if contents then return 'data:' .. (mime or 'application/octet-stream') .. ';base64,' .. base64(contents) end
  return nil
end

function Image(image)
  local src = embedded(image.src)
  if src then
    image.src = src
    return image
  end
  return image.caption
end

local function names_resource(text)
  local lower = text:lower()
  return lower:find('src', 1, true) or lower:find('href', 1, true) or lower:find('url(', 1, true) or
    lower:find('data', 1, true) or lower:find('poster', 1, true) or lower:find('import', 1, true)
end

local function raw(element)
  if element.format:match('html') or element.format:match('epub') then
    if names_resource(element.text) then return {} end
  end
  return element
end
RawInline = raw
RawBlock = raw

function Meta(meta)
  for _, key in ipairs({'cover-image', 'epub-cover-image', 'stylesheet', 'css', 'epub-fonts', 'bibliography'}) do
    meta[key] = nil
  end
  return meta
end
