import { useRef } from 'react';
import { useApp } from '../../lib/store';

/**
 * A close for the end of a slow action: it closes only while the dialog request that opened
 * this dialog is still the open one, so a dialog opened meanwhile stays.
 */
export function useCloser(onClose: () => void): () => void {
  const mine = useRef(useApp.getState().dialog);
  return () => {
    if (useApp.getState().dialog === mine.current) onClose();
  };
}
